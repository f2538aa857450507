/*
 * Goes through the recall queries in telemetry and flags each one that ran often enough and came
 * back empty in a large enough share of its runs. Drafts are sorted by target before they are
 * returned, and absent telemetry gives an empty list.
 */
#include "loop/analyzers/coverage_gap.hpp"

#include <algorithm>

#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"

namespace kelno::loop {

LoopResult<std::vector<RecDraft>> CoverageGap::analyze(const AnalyzeCtx& ctx) const {
  auto telemetry = ctx.substrate.telemetry(ctx.single_namespace());
  if (!telemetry) return std::unexpected(telemetry.error());
  if (!*telemetry) return std::vector<RecDraft>{};

  // The threshold is at least 1, even when the parameter is zero or negative, so a query with no
  // runs is skipped before the division by its run count.
  const std::int64_t threshold = std::max<std::int64_t>(1, ctx.param_i64("min_runs"));
  const double min_empty_ratio = ctx.param_f64("min_empty_ratio");

  std::vector<RecDraft> drafts;
  for (const auto& row : (*telemetry)->queries) {
    if (counter_below(row.run_count, threshold)) continue;
    const double ratio = static_cast<double>(row.empty_count) / static_cast<double>(row.run_count);
    // A share equal to the minimum is still flagged: 3 empty runs out of 4 pass a minimum of 0.75.
    if (min_empty_ratio > ratio) continue;

    RecDraft draft;
    draft.target = "entity:coverage/" + row.sample;
    draft.summary.template_id = "coverage.gap";
    draft.summary.args = {{"query", row.sample}, {"count", row.run_count}, {"empty_rate", rounded_percent(ratio)}};
    draft.proposal = DataProposal{
        core::Json{{"empty_count", row.empty_count}, {"query", row.sample}, {"run_count", row.run_count}}};
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    draft.severity = Severity::Medium;
    draft.action_kind = ActionKind::Flag;
    drafts.push_back(std::move(draft));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
