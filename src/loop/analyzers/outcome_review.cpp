/*
 * Goes through the outcomes measured in the context and drafts a finding for each whose metric
 * regressed or whose cost status is "breached". A regression proposes a revert at high severity; a
 * breach on its own becomes a medium flag. The same two booleans steer the template, the arguments
 * and the proposal data, so these stay in step.
 */
#include "loop/analyzers/outcome_review.hpp"

#include <algorithm>
#include <cmath>

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/records/values.hpp"

namespace kelno::loop {
namespace {

// Slack below any tolerance, so a value that equals its bound after float
// arithmetic is not called a regression.
constexpr double kEpsilon = 0.000000001;

// Figures are shown with four decimals, so 0.123456 becomes 0.1235; an absent optional becomes
// JSON null.
core::Json rounded(double value) { return float_value(round_half_away(value, 4)); }
core::Json rounded(const std::optional<double>& value) { return value ? rounded(*value) : core::Json(nullptr); }

// A NaN, infinite or negative tolerance counts as 0. With higher_is_better, baseline 0.80 and
// tolerance 0.05, a current value of 0.75 holds and 0.74 regresses.
bool regressed(const OutcomeInput& outcome) {
  const double tolerance = std::isfinite(outcome.tolerance) && outcome.tolerance > 0 ? outcome.tolerance : 0.0;
  // Every comparison with a NaN is false, so a NaN never regresses.
  if (outcome.higher_is_better) return outcome.current < outcome.baseline - tolerance - kEpsilon;
  return outcome.current > outcome.baseline + tolerance + kEpsilon;
}

// Premise drift is tested first, so it keeps its own template even when the cost bound broke too.
std::string_view revert_template(const OutcomeInput& outcome, bool breached) {
  if (outcome.metric == "premise_drift") return "outcome.premise_drift";
  if (outcome.baseline_kind == "high_water")
    return breached ? "outcome.regression_high_water_costlier" : "outcome.regression_high_water";
  return breached ? "outcome.regression_costlier" : "outcome.regression";
}

// A true breached flag requires outcome.cost to be set, since it is dereferenced below; analyze
// derives the flag that way.
core::Json summary_args(const OutcomeInput& outcome, bool breached) {
  core::Json args = {{"metric", outcome.metric}, {"baseline", rounded(outcome.baseline)},
                     {"current", rounded(outcome.current)}};
  // Optional arguments are left out when unset rather than written as null.
  if (outcome.baseline_run_id) args["baseline_run"] = *outcome.baseline_run_id;
  if (outcome.current_run_id) args["current_run"] = *outcome.current_run_id;
  if (outcome.best_before) args["best_before"] = rounded(*outcome.best_before);
  if (outcome.tolerance > 0) args["tolerance"] = rounded(outcome.tolerance);
  if (breached) {
    args["cost_field"] = outcome.cost->field;
    args["cost_baseline"] = rounded(outcome.cost->baseline);
    args["cost_current"] = rounded(outcome.cost->current);
    args["cost_ratio"] = float_value(outcome.cost->max_increase_ratio);
  }
  return args;
}

}  // namespace

LoopResult<std::vector<RecDraft>> OutcomeReview::analyze(const AnalyzeCtx& ctx) const {
  std::vector<RecDraft> drafts;
  for (const auto& outcome : ctx.outcomes) {
    const bool breached = outcome.cost && outcome.cost->status == "breached";
    const bool worse = regressed(outcome);
    if (!worse && !breached) continue;

    RecDraft draft;
    draft.target = outcome.target_ref;
    draft.summary.args = summary_args(outcome, breached);
    draft.evidence.push_back(outcome.rec_hash);
    // The key is revert_of whenever the metric regressed, even if the cost broke as well; cost_of
    // appears only for a breach alone.
    core::Json data = {{worse ? "revert_of" : "cost_of", outcome.rec_hash}, {"metric", outcome.metric}};
    if (breached) data["cost"] = outcome.cost->to_json();
    draft.proposal = DataProposal{std::move(data)};
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    if (worse) {
      draft.summary.template_id = std::string(revert_template(outcome, breached));
      draft.severity = Severity::High;
      draft.action_kind = ActionKind::Revert;
    } else {
      // The metric held but the cost bound broke: a trade for a reviewer.
      draft.summary.template_id = "outcome.held_costlier";
      draft.severity = Severity::Medium;
      draft.action_kind = ActionKind::Flag;
    }
    drafts.push_back(std::move(draft));
  }
  // Each draft holds exactly one evidence entry, so this orders by rec_hash; equal hashes keep the
  // order of the context.
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const RecDraft& a, const RecDraft& b) { return a.evidence < b.evidence; });
  return drafts;
}

}  // namespace kelno::loop
