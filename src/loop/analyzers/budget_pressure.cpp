/*
 * Compares the overflow counter in telemetry with the sample counter and drafts a single flag when
 * the share of overflows reaches the configured minimum. A failed telemetry read is passed on as
 * an error, while absent telemetry or too few samples gives an empty list.
 */
#include "loop/analyzers/budget_pressure.hpp"

#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"

namespace kelno::loop {

LoopResult<std::vector<RecDraft>> BudgetPressure::analyze(const AnalyzeCtx& ctx) const {
  auto telemetry = ctx.substrate.telemetry(ctx.single_namespace());
  if (!telemetry) return std::unexpected(telemetry.error());
  if (!*telemetry) return std::vector<RecDraft>{};

  const std::int64_t min_samples = ctx.param_i64("min_samples");
  const double min_overflow_ratio = ctx.param_f64("min_overflow_ratio");
  const std::uint64_t samples = (*telemetry)->budget_samples;
  const std::uint64_t overflows = (*telemetry)->budget_overflows;
  // Without a sample there is no share to judge, whatever the floor says.
  if (samples < 1 || counter_below(samples, min_samples)) return std::vector<RecDraft>{};
  const double ratio = static_cast<double>(overflows) / static_cast<double>(samples);
  // A ratio equal to the minimum still flags: 5 overflows in 20 samples give 0.25, which passes a
  // minimum of 0.25.
  if (min_overflow_ratio > ratio) return std::vector<RecDraft>{};

  RecDraft draft;
  // The target is a constant, so the drafts of successive passes all name the same entity.
  draft.target = "entity:budget/assembly";
  draft.summary.template_id = "budget.pressure";
  draft.summary.args = {{"overflow_rate", rounded_percent(ratio)}, {"samples", samples}};
  draft.proposal = DataProposal{core::Json{{"overflow_count", overflows}, {"sample_count", samples}}};
  draft.confidence = kDefaultConfidence;
  draft.importance = kDefaultImportance;
  draft.severity = Severity::Medium;
  draft.action_kind = ActionKind::Flag;
  std::vector<RecDraft> drafts;
  drafts.push_back(std::move(draft));
  return drafts;
}

}  // namespace kelno::loop
