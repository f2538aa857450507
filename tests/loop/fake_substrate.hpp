/*
 * Feeds analyzers canned grains, heads and telemetry without a real store. A test fills the public
 * fields of FakeSubstrate, CtxParts holds that substrate next to the other inputs, and ctx()
 * builds the context an analyzer runs on. The type, heads and telemetry reads log the call first,
 * then look in the failing set, then answer, so a test can check both the result and what was
 * asked for. Lookup by address scans the same list but is neither logged nor failed, and the
 * remaining methods give fixed answers.
 */
#pragma once
// A memory view for analyzer tests: grains kept in a list, filtered by type
// and namespace the way the store's view filters them, every read recorded,
// and failures injected by (type, namespace).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loop/analyzer/analyze_ctx.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop::testing {

class FakeSubstrate final : public SubstrateRead {
 public:
  struct Call {
    std::string grain_type;
    std::optional<std::string> ns;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::vector<GrainRecord> grains;
  // Embeddings are off to agree with embed(), which has no vector for any text.
  CapabilitySet caps{.forks = true, .telemetry = true, .embeddings = false};
  std::vector<HeadGroup> head_groups;
  std::optional<TelemetryView> telemetry_view;
  // (type, namespace or "*" for the unscoped read) that fail with LOP-E001;
  // ("heads", ...) and ("telemetry", ...) fail those reads the same way.
  std::set<std::pair<std::string, std::string>> failing;
  // The logs are mutable because the read methods that append to them are const.
  mutable std::vector<Call> calls;
  mutable std::vector<std::optional<std::string>> telemetry_calls;
  mutable std::vector<std::optional<std::string>> heads_calls;

  // The returned reference points into the vector, so a later add() may reallocate and leave it
  // dangling; finish editing one grain before adding the next.
  GrainRecord& add(GrainRecord record) { return grains.emplace_back(std::move(record)); }

  CapabilitySet capabilities() const override { return caps; }
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type, std::optional<std::string_view> ns,
                                                      const GrainQuery& query) const override {
    calls.push_back({std::string(grain_type), ns ? std::optional<std::string>(std::string(*ns)) : std::nullopt});
    // The call is already logged here, so a failed read still shows up in calls. An unscoped read
    // fails only on the key "*", not on a key that names a namespace.
    if (failing.contains({std::string(grain_type), ns ? std::string(*ns) : std::string("*")})) {
      return std::unexpected(LoopError(LoopErrorKind::Substrate, "read " + std::string(grain_type) + " failed"));
    }
    std::vector<GrainRecord> out;
    for (const GrainRecord& g : grains) {
      if (g.grain_type != grain_type) continue;
      // A named namespace must match exactly, and naming "kelno-loop" does reach its grains. Only
      // the unscoped read hides the loop's and the agents' namespaces.
      if (ns ? g.ns != *ns : (g.ns == "kelno-loop" || g.ns.starts_with("agent:"))) continue;
      // The lower bound is inclusive: with since_ms 100 a grain created at 100 is kept and one at
      // 99 is dropped.
      if (query.since_ms && g.created_at_ms < *query.since_ms) continue;
      out.push_back(g);
    }
    return out;
  }
  LoopResult<std::optional<GrainRecord>> grain(std::string_view address) const override {
    for (const GrainRecord& g : grains)
      if (g.hash == address) return g;
    // An address that is not in the list is a successful read with no grain, not an error.
    return std::optional<GrainRecord>{};
  }
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view> ns) const override {
    heads_calls.push_back(ns ? std::optional<std::string>(std::string(*ns)) : std::nullopt);
    if (failing.contains({"heads", ns ? std::string(*ns) : std::string("*")})) {
      return std::unexpected(LoopError(LoopErrorKind::Substrate, "read heads failed"));
    }
    // The namespace picks the log entry and the failure key but does not filter: every caller gets
    // all head groups.
    return head_groups;
  }
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view> ns) const override {
    telemetry_calls.push_back(ns ? std::optional<std::string>(std::string(*ns)) : std::nullopt);
    if (failing.contains({"telemetry", ns ? std::string(*ns) : std::string("*")})) {
      return std::unexpected(LoopError(LoopErrorKind::Substrate, "read telemetry failed"));
    }
    return telemetry_view;
  }
  LoopResult<void> validate_plan(const core::Json&) const override { return {}; }
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view) const override {
    return std::optional<std::string>{};
  }
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view) const override {
    return std::optional<std::vector<float>>{};
  }
  LoopResult<std::optional<std::string>> address_of(const GrainSpec&) const override {
    return std::optional<std::string>{};
  }
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view, const core::Json&) const override {
    return std::optional<core::Json>{};
  }
};

// A grain with a 64-hex address made from `tag` (repeated), for fixtures.
inline std::string hash_of(char tag) { return std::string(64, tag); }

// The first three parameters are all strings, so swapping them still compiles.
inline GrainRecord grain(std::string hash, std::string type, std::string ns, std::int64_t created_at_ms,
                         core::Json fields) {
  GrainRecord g;
  g.hash = std::move(hash);
  g.grain_type = std::move(type);
  g.ns = std::move(ns);
  g.created_at_ms = created_at_ms;
  g.fields = std::move(fields);
  return g;
}

// Everything an AnalyzeCtx borrows, owned by the test.
struct CtxParts {
  FakeSubstrate substrate;
  ParamMap params = core::Json::object();
  std::vector<std::string> namespaces;
  std::vector<OutcomeInput> outcomes;
  std::map<std::string, std::string> verdicts;
  std::optional<std::int64_t> watermark_ms;
  std::int64_t now_ms = 0;
  const Decider* decider = nullptr;

  // The values are matched to the context by position. Keep this object alive while the context is
  // in use, because the substrate is borrowed rather than copied.
  AnalyzeCtx ctx() const {
    return AnalyzeCtx{watermark_ms, substrate, params, namespaces, outcomes, verdicts, now_ms, decider};
  }
};

}  // namespace kelno::loop::testing
