#pragma once
// Premise drift: a recommendation cites grains by address, and when a cited
// grain is later replaced by a version that says something different, or is
// gone, what the recommendation rested on no longer holds. Applied ones are
// reported (they stay applied); open ones (pending, approved) are withdrawn.
//
// Drift never ends a pass on its own account: a cited entry that is not a
// grain address (a command analyzer may cite free text) and a grain the
// caller cannot read count as not drifted. Only the audit write of a
// withdrawal can fail it.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "loop/analyzer/outcome_input.hpp"
#include "loop/records/grain_record.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

inline constexpr std::string_view kDriftMetric = "premise_drift";
inline constexpr std::string_view kDriftActor = "engine:loop.premise_drift";

// Whether two versions of a grain say the same thing: their `object` texts,
// else the first of content, tool_content, body, text, object that both
// hold as text, compared trimmed and lowercased. Nothing comparable: false.
bool same_value(const GrainRecord& a, const GrainRecord& b);

// How many entries of `evidence` drifted (a repeated entry counts each
// time). A successor named in `exempt` (what an apply itself created)
// never counts.
std::uint64_t drifted_count(const SubstrateRead& substrate, const std::vector<std::string>& evidence,
                            const std::set<std::string>& exempt);

// Applied recommendations whose premises drifted, in address order; a drift
// record is appended to their outcomes when the count changed since the
// last one.
LoopResult<std::vector<OutcomeInput>> detect_premise_drift(const SubstrateRead& substrate, LoopPersisted& state,
                                                           std::int64_t now_ms);

// Withdraws open recommendations whose premises drifted (all of them with
// `open_all`, else any one), writing one audit record each. Returns how
// many were withdrawn.
LoopResult<std::uint64_t> withdraw_drifted_open(const Substrate& substrate, LoopPersisted& state, bool open_all,
                                                std::int64_t now_ms);

}  // namespace kelno::loop
