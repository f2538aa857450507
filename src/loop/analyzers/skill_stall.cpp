/*
 * Turns skills that have had enough practice but still show low proficiency into medium-severity
 * flag drafts, one per matching skill. The skill grains are filtered in a single pass against two
 * analyzer parameters and the drafts sorted by target; a failed fetch returns its error and no
 * drafts.
 */
#include "loop/analyzers/skill_stall.hpp"

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"
#include "loop/records/values.hpp"

namespace kelno::loop {

LoopResult<std::vector<RecDraft>> SkillStall::analyze(const AnalyzeCtx& ctx) const {
  const std::int64_t min_practice = ctx.param_i64("min_practice");
  const double max_proficiency = ctx.param_f64("max_proficiency");

  auto skills = ctx.grains_of_type("skill", all_grains_query());
  if (!skills) return std::unexpected(skills.error());

  std::vector<RecDraft> drafts;
  for (const auto& skill : *skills) {
    const auto proficiency = skill.skill_proficiency();
    const std::int64_t practice = int_field(skill.fields, "practice_count");
    // Both bounds are inclusive: practiced at least `min_practice` times and
    // still at or below `max_proficiency`.
    if (!proficiency || practice < min_practice || *proficiency > max_proficiency) continue;
    // A skill without a name still gets a draft, with the bare target `entity:skills/`.
    const std::string name(skill.skill_name().value_or(""));
    // Only the displayed figure is rounded. The test above used the exact proficiency, so 0.304 is
    // over a limit of 0.3 although it rounds to 0.3.
    const core::Json shown = float_value(round_half_away(*proficiency, 2));

    RecDraft draft;
    draft.target = "entity:skills/" + name;
    draft.summary.template_id = "skill.stall";
    draft.summary.args = {{"skill", name}, {"practice_count", practice}, {"proficiency", shown}};
    draft.evidence.push_back(skill.hash);
    draft.proposal = DataProposal{draft.summary.args};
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
