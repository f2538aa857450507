#pragma once
// The Verify gate: every applied recommendation that promised to move a
// metric is measured again at each checkpoint of its schedule, once per
// checkpoint. A measurement compares the metric's value now with a baseline
// (the evaluation run before the apply, or the snapshot taken when the
// recommendation was made), allows the policy's tolerance, reads an optional
// cost bound, and records "held", "regressed" or "held_costlier". Only the
// in-memory loop state changes; the pass writes it.
//
// Measurable metrics: "tool_error_recurrence", "contradiction_recurrence"
// and "evalset:<address>:<field>". A metric that cannot be measured now
// leaves its checkpoint open for a later pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/analyzer/outcome_input.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/policy.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

// The baseline one measurement compares against.
struct BaselineRead {
  double value = 0.0;
  std::string kind;  // "newest_before_apply", "high_water", "snapshot"
  std::optional<std::string> run_id;
  std::optional<double> best_before;
  std::optional<std::uint64_t> cases;
  std::optional<double> cost;
};

// The current value and, for an evaluation-set metric, the run it came from.
struct MetricRead {
  double value = 0.0;
  std::optional<std::string> run_id;
};

// Regressions and costlier holds, in the order measured.
LoopResult<std::vector<OutcomeInput>> measure_outcomes(const SubstrateRead& substrate, LoopPersisted& state,
                                                       const Policy& policy, std::int64_t now_ms);

LoopResult<std::optional<MetricRead>> measure_metric(const SubstrateRead& substrate, const AppliedRecord& applied,
                                                     const MetricSnapshot& metric);
LoopResult<std::optional<BaselineRead>> baseline_at_apply(const SubstrateRead& substrate, std::string_view evalset,
                                                          std::string_view field, std::int64_t applied_at_ms,
                                                          BaselineKind kind, bool higher_is_better,
                                                          const std::optional<std::string>& cost_field);
double tolerance_for(const Policy& policy, const MetricSnapshot& metric, const BaselineRead& baseline);
std::optional<CostBound> cost_bound_for(const Policy& policy, const MetricSnapshot& metric);
BaselineKind baseline_kind_for(const Policy& policy, const MetricSnapshot& metric);

}  // namespace kelno::loop
