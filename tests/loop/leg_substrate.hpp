/*
 * Stands in for the full read and write substrate that the engine's legs run against. Tests fill
 * grains and the failure switches, run a leg, then inspect written, state and the read counters.
 * Stored grains go to written and not to grains, so a later read does not see them unless the test
 * adds them itself. Writing methods are const in the interface, so they change the object through
 * a const_cast.
 */
#pragma once
// An in-memory substrate for the engine's leg tests: grains held in a list
// in insertion order, every read answered from it, writes appended, and a
// set of addresses whose reads fail (an unreadable namespace, say).
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop::testing {

// A 64-hex address made from a short tag (at most 32 characters), distinct
// per tag: the tag's bytes in hex, padded with zeros.
inline std::string addr(std::string_view tag) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that the shift can't give a negative index. The tag "ab"
  // becomes "6162" followed by 60 zeros.
  for (unsigned char c : tag) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  // This also cuts: a tag over 32 bytes would lose its tail, and two long tags could then share an
  // address.
  out.resize(64, '0');
  return out;
}

inline GrainRecord grain(std::string hash, std::string type, std::string ns, std::int64_t at, core::Json fields) {
  GrainRecord g;
  g.hash = std::move(hash);
  g.grain_type = std::move(type);
  g.ns = std::move(ns);
  g.created_at_ms = at;
  g.fields = std::move(fields);
  return g;
}

class LegSubstrate : public Substrate {
 public:
  std::vector<GrainRecord> grains;
  std::set<std::string> unreadable;   // grain() of these fails
  std::set<std::string> failing_types;  // grains_of_type of these fails
  std::vector<GrainSpec> written;
  core::Json state = nullptr;
  CapabilitySet caps;
  // Null means the substrate has no embeddings, and embed() then succeeds without a vector.
  std::optional<std::vector<float>> (*embedder)(std::string_view) = nullptr;
  mutable int grain_reads = 0;
  mutable int plan_replays = 0;

  // The reference is good only until the next add(), which may move the vector's storage.
  GrainRecord& add(GrainRecord g) {
    grains.push_back(std::move(g));
    return grains.back();
  }

  CapabilitySet capabilities() const override { return caps; }
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view type, std::optional<std::string_view> ns,
                                                      const GrainQuery& query) const override {
    // The type alone decides, so such a type fails in every namespace and in the unscoped read.
    if (failing_types.contains(std::string(type))) return std::unexpected(LoopError(LoopErrorKind::Substrate, "read failed"));
    std::vector<GrainRecord> out;
    for (const auto& g : grains) {
      if (g.grain_type != type) continue;
      // The loop's stored recommendations are read whatever the namespace,
      // as the store-backed substrate answers them from the loop's records.
      const bool own = type == "recommendation";
      // The exemption matters only for the unscoped read; when a namespace is named,
      // recommendations are filtered by it like other grains.
      if (ns ? g.ns != *ns : (!own && (g.ns == "kelno-loop" || g.ns.starts_with("agent:")))) continue;
      if (query.since_ms && g.created_at_ms < *query.since_ms) continue;
      out.push_back(g);
    }
    return out;
  }
  LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const override {
    // Counted before the failure check, so refused and missing addresses are included in the
    // number of reads.
    ++grain_reads;
    if (unreadable.contains(std::string(address)))
      return std::unexpected(LoopError(LoopErrorKind::Substrate, "AUT-E001: authorization denied"));
    for (const auto& g : grains)
      if (g.hash == address) return std::optional<GrainRecord>(g);
    return std::optional<GrainRecord>();
  }
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view>) const override { return {}; }
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view>) const override {
    return std::optional<TelemetryView>();
  }
  LoopResult<void> validate_plan(const core::Json& plan) const override {
    if (plan.contains("invalid")) return std::unexpected(LoopError(LoopErrorKind::InvalidProposal, "bad plan"));
    return {};
  }
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view tool) const override {
    // Only the tool named "pinned" has an evalset; tests use that name to reach the pinned path.
    if (tool == "pinned") return std::optional<std::string>(addr("e5a1"));
    return std::optional<std::string>();
  }
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view text) const override {
    if (embedder == nullptr) return std::optional<std::vector<float>>();
    return embedder(text);
  }
  LoopResult<std::optional<std::string>> address_of(const GrainSpec& spec) const override {
    // Derived from the sorted fields alone, so specs that differ only in type or namespace get the
    // same address. The standard hash differs between libraries, so don't write these addresses
    // into expectations.
    return std::optional<std::string>(addr(std::to_string(std::hash<std::string>{}(core::write_sorted(spec.fields)) % 1000000)));
  }
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view, const core::Json&) const override {
    ++plan_replays;
    // With no report set, the replay is still counted but answers with nothing.
    if (replay_report) return std::optional<core::Json>(*replay_report);
    return std::optional<core::Json>();
  }
  std::optional<core::Json> replay_report;

  // Hands out the lock without taking it; load_state and store_state don't lock, so a caller holds
  // it around a read and the write that follows.
  std::mutex& state_mutex() const override { return mu_; }
  LoopResult<core::Json> load_state() const override { return state; }
  LoopResult<void> store_state(const core::Json& s) const override {
    // Casting const away is defined only because tests create the object as non-const.
    const_cast<LegSubstrate*>(this)->state = s;
    return {};
  }
  LoopResult<std::string> put_grain(const GrainSpec& spec) const override {
    if (fail_writes) return std::unexpected(LoopError(LoopErrorKind::Substrate, "write failed"));
    auto* self = const_cast<LegSubstrate*>(this);
    self->written.push_back(spec);
    // The size is read after the push, so the first write gets addr("a0d11") and the second
    // addr("a0d12"). A failed write returns earlier and uses up no number.
    return addr("a0d1" + std::to_string(written.size()));
  }
  LoopResult<std::string> put_blob_op(std::span<const std::uint8_t>) const override { return std::string("cas://sha256:0"); }
  LoopResult<void> retract_op(std::string_view, std::string_view) const override { return {}; }
  LoopResult<std::vector<core::Json>> execute_cal(std::string_view) const override { return std::vector<core::Json>{}; }
  std::optional<std::string> definition_inverse(std::string_view line) const override {
    // The match is upper case from the first character, so an indented or lower-case definition
    // has no inverse here.
    if (line.starts_with("DEFINE ")) return std::string("DROP something");
    return std::nullopt;
  }
  LoopResult<void> validate_cal(std::string_view cal) const override {
    if (cal.find("REFUSE") != std::string_view::npos)
      return std::unexpected(LoopError(LoopErrorKind::CalUnsupported, "refused"));
    return {};
  }
  bool fail_writes = false;

 private:
  mutable std::mutex mu_;
};

}  // namespace kelno::loop::testing
