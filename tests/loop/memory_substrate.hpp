/*
 * Serves reads and writes from one grain vector and one JSON value, so a grain stored by put_grain
 * is visible to the next grains_of_type or grain call. The interface's write methods are const,
 * which is why the data they touch is mutable. Grains, blobs and CAL results draw their hashes
 * from one shared counter, so hashes depend on the order of calls and repeat from run to run. The
 * mutex is only handed out through state_mutex; no method here locks it.
 */
#pragma once
// An in-memory substrate for engine tests: grains in insertion order, the
// loop state as a JSON value, and proposal CAL that answers one created
// grain per non-empty line. Every write is recorded so a test can see what
// an operation did, and each write can be made to fail.
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loop/records/loop_cal.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop::testing {

class MemorySubstrate final : public Substrate {
 public:
  // ---- fixture setup ----
  std::string add(std::string type, std::string ns, core::Json fields, std::int64_t created_at_ms = 1000) {
    GrainRecord g;
    g.hash = next_hash();
    g.grain_type = std::move(type);
    g.ns = std::move(ns);
    g.created_at_ms = created_at_ms;
    g.fields = std::move(fields);
    grains.push_back(g);
    return g.hash;
  }
  // The pointer leads into the vector, so a later add() or put_grain() can leave it dangling. Use
  // it before adding more grains.
  GrainRecord* find(std::string_view hash) {
    for (auto& g : grains) {
      if (g.hash == hash) return &g;
    }
    return nullptr;
  }

  // ---- state of the fake ----
  mutable std::vector<GrainRecord> grains;
  mutable core::Json state;  // null: none stored
  mutable int state_writes = 0;
  mutable std::vector<std::string> executed;   // CAL texts run
  mutable std::vector<ProposalRun> proposal_runs;  // how each apply ran its proposal
  mutable std::vector<std::string> retracted;  // addresses taken back
  mutable std::vector<std::string> blobs;
  std::map<std::string, std::string> inverses;  // definition line -> inverse CAL
  CapabilitySet caps{true, false, false, true, true};
  mutable bool fail_execute = false;
  mutable bool fail_store_state = false;
  mutable int counter = 0;
  // Stamp for grains stored through put_grain. It does not advance by itself; a test moves it. The
  // default lies after the 1000 that add() uses, so written grains are newer than fixture ones.
  mutable std::int64_t write_clock = 5000;

  // ---- SubstrateRead ----
  CapabilitySet capabilities() const override { return caps; }
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view type, std::optional<std::string_view> ns,
                                                      const GrainQuery& query) const override {
    static const std::set<std::string_view> kTypes = {"fact", "event", "tool", "observation",
                                                      "goal", "skill", "recommendation"};
    // An unknown type is an error and not an empty list, so a misspelt type in a caller shows up.
    if (!kTypes.contains(type)) {
      return std::unexpected(LoopError(LoopErrorKind::Substrate, "unsupported grain type \"" + std::string(type) + "\""));
    }
    std::vector<GrainRecord> out;
    for (const auto& g : grains) {
      if (g.grain_type != type) continue;
      const bool loop_own = g.ns == kLoopNamespace;
      // Recommendations are read from the loop's own namespace whatever ns asks for.
      if (type == "recommendation") {
        if (!loop_own) continue;
      } else if (ns) {
        // A named namespace is matched exactly, which also opens the loop's own and the "agent:"
        // ones to a caller that asks for them.
        if (g.ns != *ns) continue;
      } else if (loop_own || g.ns.starts_with("agent:")) {
        // Without a namespace, the loop's own grains and those of agents are left out.
        continue;
      }
      // The bound is inclusive: a grain created at 1000 passes since_ms 1000. No other member of
      // the query is applied.
      if (query.since_ms && g.created_at_ms < *query.since_ms) continue;
      out.push_back(g);
    }
    return out;
  }
  LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const override {
    for (const auto& g : grains) {
      if (g.hash == address) return std::optional<GrainRecord>(g);
    }
    // An unknown address is a success holding nothing, not an error.
    return std::optional<GrainRecord>();
  }
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view>) const override { return {}; }
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view>) const override {
    return std::optional<TelemetryView>();
  }
  LoopResult<void> validate_plan(const core::Json&) const override { return {}; }
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view) const override {
    return std::optional<std::string>();
  }
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view) const override {
    return std::optional<std::vector<float>>();
  }
  LoopResult<std::optional<std::string>> address_of(const GrainSpec&) const override {
    return std::optional<std::string>();
  }
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view, const core::Json&) const override {
    return std::optional<core::Json>();
  }

  // ---- Substrate ----
  std::mutex& state_mutex() const override { return mu_; }
  LoopResult<core::Json> load_state() const override { return state; }
  LoopResult<void> store_state(const core::Json& value) const override {
    // Checked before the assignment, so a refused write leaves both the old state and the count as
    // they were.
    if (fail_store_state) return std::unexpected(LoopError(LoopErrorKind::Substrate, "state write refused"));
    state = value;
    ++state_writes;
    return {};
  }
  LoopResult<std::string> put_grain(const GrainSpec& spec) const override {
    GrainRecord g;
    g.hash = next_hash();
    g.grain_type = spec.grain_type;
    g.ns = spec.ns;
    g.created_at_ms = write_clock;
    g.fields = spec.fields;
    grains.push_back(g);
    return g.hash;
  }
  LoopResult<std::string> put_blob_op(std::span<const std::uint8_t> bytes) const override {
    blobs.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The address is built from the counter and not from the bytes: equal blobs get different
    // addresses.
    return "cas://sha256:" + next_hash();
  }
  LoopResult<void> retract_op(std::string_view address, std::string_view) const override {
    // Only noted. The grain stays in the vector, so reads after a retraction still return it.
    retracted.emplace_back(address);
    return {};
  }
  LoopResult<std::vector<core::Json>> execute_proposal(std::string_view cal, const ProposalRun& run) const override {
    // Recorded before the text runs, so a refused apply leaves an entry here but none in executed.
    proposal_runs.push_back(run);
    return execute_cal(cal);
  }
  LoopResult<std::vector<core::Json>> execute_cal(std::string_view cal) const override {
    if (fail_execute) return std::unexpected(LoopError(LoopErrorKind::CalUnsupported, "refused"));
    executed.emplace_back(cal);
    std::vector<core::Json> out;
    std::size_t start = 0;
    // The bound includes cal.size() and ends the loop through start = end + 1. For "a\n\nb" the
    // lines start at 0, 2 and 3, then start is 5, past the size of 4; the empty middle line gives
    // nothing, so two hashes come back.
    while (start <= cal.size()) {
      std::size_t end = cal.find('\n', start);
      if (end == std::string_view::npos) end = cal.size();
      if (cal.substr(start, end - start).find_first_not_of(" \t\r") != std::string_view::npos) {
        out.push_back(core::Json{{"hash", next_hash()}});
      }
      start = end + 1;
    }
    return out;
  }
  std::optional<std::string> definition_inverse(std::string_view line) const override {
    // The whole line is the key, so spacing must match what the test stored.
    auto it = inverses.find(std::string(line));
    if (it == inverses.end()) return std::nullopt;
    return it->second;
  }
  LoopResult<void> validate_cal(std::string_view) const override { return {}; }

 private:
  std::string next_hash() const {
    // Room for 64 hex digits and the terminating zero. The counter is raised first, so the first
    // hash ends in 1.
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", ++counter);
    return buf;
  }
  mutable std::mutex mu_;
};

}  // namespace kelno::loop::testing
