// The reviewer's line of a recommendation summary. The templates are fixed
// here, so stored recommendations carry only an id and arguments and the
// wording is tested in one place.
#include <algorithm>
#include <array>

#include "core/json/json_writer.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {
namespace {

// Both views point at string literals, which live as long as the program, so a template text can
// be returned by view without copying.
struct Template {
  std::string_view id;
  std::string_view text;
};

// Sorted by id for a binary search.
constexpr auto kTemplates = [] {
  // The declared size must match the number of rows. Too many rows fail to compile, but a spare
  // slot would hold an empty id and text, sort to the front and make an empty template_id render
  // as nothing instead of using the fallback. Ids must be unique, since the search returns one
  // match and the sort does not keep the order of equal ids. The t delimiter lets a text hold
  // quotes and parentheses freely. Placeholder names must equal the argument keys that stored
  // summaries carry, so renaming one leaves its placeholder showing in old records.
  std::array<Template, 38> t = {{
      {"run.cost", R"t(Workflow {workflow} spent ${usd} across {runs} runs (avg ${avg_usd}/run))t"},
      {"llm.fact", R"t({text} — record fact: {relation} = "{object}")t"},
      {"llm.plan", R"t({text} — record plan: "{name}" ({nodes} steps, {edges} edges))t"},
      {"llm.skill", R"t({text} — record skill: "{name}" ({steps} steps))t"},
      {"cold.grain", R"t(Cold memory: "{subject}" ({age_days}d old) has never been recalled — retire candidate)t"},
      {"llm.lesson", R"t({text} — record lesson: "{lesson}")t"},
      {"skill.stall",
       R"t(Skill "{skill}" isn't improving: practiced {practice_count}× but proficiency is still {proficiency})t"},
      {"lesson.pile",
       R"t({count} live lessons on "{subject}" exceed the budget of {max_active} — every rule competes for the model's attention; consolidate or retire: {members})t"},
      {"coverage.gap", R"t(Recurring question with no matching memory: "{query}" asked {count}× ({empty_rate}% empty))t"},
      {"run.failures", R"t(Workflow {workflow} failed {failed}/{runs} recent runs ({rate}%): {last_error})t"},
      {"llm.discover", R"t({text})t"},
      {"duplicate.near", R"t(Consolidate {count} near-duplicate observations (similarity ≥ {threshold}))t"},
      {"duplicate.exact", R"t(Consolidate {count} exact-duplicate grains for "{subject}")t"},
      {"fork.multi_head", R"t(Entity "{entity}" has {count} competing heads)t"},
      {"goal.stagnation", R"t(Goal "{goal}" is stalled: active {age_days}d with {progress} progress)t"},
      {"budget.pressure",
       R"t(Assembly budget overflowed on {overflow_rate}% of {samples} recalls — raise the budget or curate memory)t"},
      {"command.finding", R"t({text})t"},
      {"duplicate.judged",
       R"t(Consolidate {count} observations a decision model judged to state the same claim (p = {p}; token similarity {similarity}))t"},
      {"staleness.expired", R"t(Expire "{subject}": past its declared valid_to ({age_days}d ago))t"},
      {"retention.overdue",
       R"t(Retention: {count} grain(s) in "{namespace}" exceed the {max_age_days}d policy (oldest {oldest_days}d); {remaining} more await a later pass)t"},
      {"adapter.candidate", R"t(Promote adapter for "{model}" (base {base_model}) — gated on its pinned evalset)t"},
      {"llm.consolidation", R"t({text} — consolidate {count} lessons into one: "{lesson}")t"},
      {"llm.plan_revision", R"t({text} — revise plan {plan}: {edits})t"},
      {"llm.code_revision",
       R"t({text} — new source for tool "{tool}" ({bytes} bytes), pending its evalset gate)t"},
      {"outcome.regression", R"t(Applied recommendation regressed: {metric} moved {baseline} → {current})t"},
      {"llm.query_revision", R"t({text} — redefine "{name}" as: {body})t"},
      {"contradiction.judged",
       R"t("{subject}" holds {count} live values for relation "{relation}" that a decision model judged cannot both be true (p = {p}); "{relation}" is not a seeded functional relation)t"},
      {"tool_failure.cluster",
       R"t(Tool "{tool}" failed {count} times ({rate}% of the calls that could fail this way): {signature})t"},
      {"run.context_pressure",
       R"t(Workflow {workflow} summarized its own transcript {folds} time(s) across {runs} runs (avg {avg_folds}/run) — its nodes are outgrowing the model's window)t"},
      {"outcome.held_costlier",
       R"t(Applied recommendation held ({metric} {baseline} → {current}) but {cost_field} rose {cost_baseline} → {cost_current}, past ×{cost_ratio} of the baseline run ({baseline_run} → {current_run}) — a cost/quality trade to decide)t"},
      {"outcome.premise_drift",
       R"t({current} of the grains this recommendation cited have since been superseded by a different value or retracted — its premise moved; revert it)t"},
      {"contradiction.functional", R"t("{subject}" holds {count} live values for functional relation "{relation}")t"},
      {"llm.lesson_near_duplicate",
       R"t({text} — record lesson: "{lesson}" — NEAR-DUPLICATE of {near_count} live lesson(s) on this entity (best match {near_score} by {near_method}, {near_hash}))t"},
      {"llm.plan_revision_refused",
       R"t({text} — plan revision of {plan} ({edits}) NOT applicable: rehearsed against the plan's journaled runs and {reason})t"},
      {"tool_failure.cluster_cause",
       R"t(Tool "{tool}" failed {count} times ({rate}% of the calls that could fail this way): {signature} (cause: {cause}))t"},
      {"outcome.regression_costlier",
       R"t(Applied recommendation regressed: {metric} moved {baseline} → {current}, and {cost_field} rose {cost_baseline} → {cost_current} (bound ×{cost_ratio}))t"},
      {"outcome.regression_high_water",
       R"t(Applied recommendation regressed against the best run before the apply ({baseline_run}): {metric} moved {baseline} → {current})t"},
      {"outcome.regression_high_water_costlier",
       R"t(Applied recommendation regressed against the best run before the apply ({baseline_run}): {metric} moved {baseline} → {current}, and {cost_field} rose {cost_baseline} → {cost_current} (bound ×{cost_ratio}))t"},
  }};
  // Runs during compilation, so rows can be added in any position. The byte order used here must
  // stay the same as in template_for's search; a mismatch would make some ids unfindable and send
  // them to the fallback.
  std::sort(t.begin(), t.end(), [](const Template& a, const Template& b) { return a.id < b.id; });
  return t;
}();

// For an unlisted id such as "x.y" with the argument summary "hello" this renders as "x.y: hello";
// without that argument it gives "x.y: {summary}".
constexpr std::string_view kFallback = "{template_id}: {summary}";

// The search lands on the first id not less than the key, which need not be the key itself:
// "run.costs" lands on "run.failures". The equality test turns such a miss into the fallback, and
// the end test covers keys that sort after the last id.
std::string_view template_for(std::string_view id) {
  const auto* it = std::lower_bound(kTemplates.begin(), kTemplates.end(), id,
                                    [](const Template& t, std::string_view key) { return t.id < key; });
  if (it != kTemplates.end() && it->id == id) return it->text;
  return kFallback;
}

}  // namespace

// Makes a single pass over the template and appends values straight to the output, so braces
// inside an argument are never expanded again. With workflow "etl", usd "1.50" and runs 3 but no
// avg_usd, the run.cost text becomes "Workflow etl spent $1.50 across 3 runs (avg
// ${avg_usd}/run)".
std::string Summary::render() const {
  const std::string_view text = template_for(template_id);
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size();) {
    // Copying byte by byte is fine for the arrows and dashes in the texts, because no byte of a
    // multi-byte UTF-8 character equals an ASCII brace. There is no escape for a literal opening
    // brace.
    if (text[i] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    // For "{text} ..." at position 0 the closing brace is at 5, so the name is the 4 bytes from 1
    // and scanning resumes at 6. Without a closing brace the name would be the rest of the text
    // and the loop would end.
    const auto close = text.find('}', i + 1);
    const auto name = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    // Advances before the branches below, so the early continue cannot visit the same placeholder
    // twice.
    i = close == std::string_view::npos ? text.size() : close + 1;
    // Tested before the arguments, so an argument that happens to be called template_id cannot
    // replace the real id.
    if (name == "template_id") {
      out += template_id;
      continue;
    }
    // The args member is public and can hold something other than an object. In that case no
    // lookup is made and the test below leaves each placeholder standing.
    const auto arg = args.is_object() ? args.find(std::string(name)) : args.end();
    if (!args.is_object() || arg == args.end()) {
      out.push_back('{');
      out += name;
      out.push_back('}');
    } else if (arg->is_string()) {
      out += arg->get_ref<const std::string&>();
    } else {
      // Numbers, booleans, arrays and objects come here. So does an explicit null, which counts as
      // present and prints as null, not as the placeholder.
      core::append_sorted(out, *arg);
    }
  }
  return out;
}

}  // namespace kelno::loop
