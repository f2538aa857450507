// Active goals that are old enough and have made no more than the allowed
// progress are flagged with a description of the goal; nothing in the
// memory is changed by the finding.
#include "loop/analyzers/goal_stagnation.hpp"

#include <algorithm>

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"

namespace kelno::loop {
namespace {

// Missing or non-numeric progress reads as 0, so a goal that never recorded any counts as having
// made none.
double progress_of(const GrainRecord& g) {
  auto it = g.fields.find("progress");
  if (it == g.fields.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// The hash prefix is the last resort, so a goal with neither text field still gets a label; substr
// accepts a hash shorter than 12.
std::string label_of(const GrainRecord& g) {
  if (auto subject = g.str_field("subject")) return std::string(*subject);
  if (auto description = g.str_field("description")) return std::string(*description);
  return g.hash.substr(0, 12);
}

}  // namespace

LoopResult<std::vector<RecDraft>> GoalStagnation::analyze(const AnalyzeCtx& ctx) const {
  const double max_progress = ctx.param_f64("max_progress");
  const std::int64_t cutoff = ctx.now_ms - ctx.param_i64("min_age_days") * kDayMs;
  auto goals = ctx.grains_of_type("goal", all_grains_query());
  if (!goals) return std::unexpected(std::move(goals.error()));

  std::vector<RecDraft> drafts;
  for (const GrainRecord& g : *goals) {
    // An absent state does not equal "active", so such a goal is skipped.
    if (g.goal_state() != std::optional<std::string_view>("active")) continue;
    const double progress = progress_of(g);
    // Both limits are inclusive: progress equal to max_progress, or creation exactly at the
    // cutoff, is still flagged.
    if (progress > max_progress || g.created_at_ms > cutoff) continue;
    // A negative min_age_days puts the cutoff in the future and lets through goals created after
    // now; the clamp gives them age 0 instead of a huge unsigned number.
    const auto age_days = static_cast<std::uint64_t>(whole_days(std::max<std::int64_t>(ctx.now_ms - g.created_at_ms, 0)));
    const std::string label = label_of(g);
    RecDraft d;
    d.target = "entity:goals/" + label;
    d.summary.template_id = "goal.stagnation";
    d.summary.args["goal"] = label;
    d.summary.args["age_days"] = age_days;
    d.summary.args["progress"] = progress;
    d.evidence = {g.hash};
    d.proposal = DataProposal{{{"goal", label}, {"progress", progress}, {"age_days", age_days}}};
    d.confidence = kDefaultConfidence;
    d.importance = kDefaultImportance;
    d.severity = Severity::Low;
    d.action_kind = ActionKind::Flag;
    drafts.push_back(std::move(d));
  }
  // Drafts were pushed in the order the goals were read.
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
