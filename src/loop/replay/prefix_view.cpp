// The replay view of the memory at one step.
#include "loop/replay/prefix_view.hpp"

#include <algorithm>

namespace kelno::loop {

// Answers reads of the memory as of one instant by wrapping another reader. The two grain reads
// ask the inner reader first and then drop what was created after the cut, while the other
// forwarded calls return the inner answer unchanged. The plan rehearsal does not reach the inner
// reader at all.
CapabilitySet PrefixView::capabilities() const { return inner_.capabilities(); }

LoopResult<std::vector<GrainRecord>> PrefixView::grains_of_type(std::string_view grain_type,
                                                                std::optional<std::string_view> ns,
                                                                const GrainQuery& query) const {
  auto grains = inner_.grains_of_type(grain_type, ns, query);
  if (!grains) return grains;
  // The cut is applied to the inner answer, so fewer records may remain than the query returned. A
  // record created exactly at the cut stays: with a cut of 1000, one from 1000 is kept and one
  // from 1001 goes.
  std::erase_if(*grains, [this](const GrainRecord& g) { return g.created_at_ms > cut_ms_; });
  return grains;
}

LoopResult<std::optional<GrainRecord>> PrefixView::grain(std::string_view address) const {
  auto found = inner_.grain(address);
  // A hidden grain reads like an absent one, as an empty optional and not as an error.
  if (found && *found && (*found)->created_at_ms > cut_ms_) return std::optional<GrainRecord>();
  return found;
}

LoopResult<std::vector<HeadGroup>> PrefixView::heads(std::optional<std::string_view> ns) const {
  return inner_.heads(ns);
}

LoopResult<std::optional<TelemetryView>> PrefixView::telemetry(std::optional<std::string_view> ns) const {
  return inner_.telemetry(ns);
}

LoopResult<void> PrefixView::validate_plan(const core::Json& plan) const { return inner_.validate_plan(plan); }

LoopResult<std::optional<std::string>> PrefixView::tool_evalset(std::string_view tool_name) const {
  return inner_.tool_evalset(tool_name);
}

LoopResult<std::optional<std::vector<float>>> PrefixView::embed(std::string_view text) const {
  return inner_.embed(text);
}

LoopResult<std::optional<std::string>> PrefixView::address_of(const GrainSpec& spec) const {
  return inner_.address_of(spec);
}

LoopResult<std::optional<core::Json>> PrefixView::plan_replay(std::string_view, const core::Json&) const {
  return std::optional<core::Json>();
}

}  // namespace kelno::loop
