/*
 * Flags facts that are old enough, have not been recalled more than the allowed number of times
 * and are not pinned by a tool definition. The hot and pinned hash sets are built first, then each
 * fact is tested against them and its age. A failed read ends the pass with that error.
 */
#include "loop/analyzers/cold_grains.hpp"

#include <limits>
#include <string>
#include <unordered_set>

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"

namespace kelno::loop {
namespace {

// On overflow the result is clamped towards the sign of the true product, so a huge day count
// becomes the largest age instead of wrapping to a negative one.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Subtracting a negative number can only overflow upwards and subtracting a positive one only
// downwards, so the sign of b alone picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

LoopResult<std::vector<RecDraft>> ColdGrains::analyze(const AnalyzeCtx& ctx) const {
  auto telemetry = ctx.substrate.telemetry(ctx.single_namespace());
  if (!telemetry) return std::unexpected(telemetry.error());
  // Without recall counts nothing can be called cold.
  if (!*telemetry) return std::vector<RecDraft>{};

  const std::int64_t min_age_ms = saturating_mul(ctx.param_i64("min_age_days"), kDayMs);
  const std::int64_t max_recalls = ctx.param_i64("max_recalls");

  std::unordered_set<std::string> hot;
  // Only hashes above the limit are kept. A fact with no telemetry row is therefore absent from
  // the set and counts as cold.
  for (const auto& row : (*telemetry)->grains)
    if (counter_above(row.recall_count, max_recalls)) hot.insert(row.hash);

  auto tools = ctx.grains_of_type("tool", all_grains_query());
  if (!tools) return std::unexpected(tools.error());
  // An eval set that a tool definition pins is in use even when no recall
  // ever returns it.
  std::unordered_set<std::string> pinned;
  for (const auto& tool : *tools) {
    if (tool.str_field("kind") != std::optional<std::string_view>("definition")) continue;
    if (auto evalset = tool.str_field("evalset_hash")) pinned.emplace(*evalset);
  }

  auto facts = ctx.grains_of_type("fact", all_grains_query());
  if (!facts) return std::unexpected(facts.error());

  std::vector<RecDraft> drafts;
  for (const auto& fact : *facts) {
    const std::int64_t age = saturating_sub(ctx.now_ms, fact.created_at_ms);
    // A fact exactly at the minimum age is already eligible. Facts dated after now get a negative
    // age, which a minimum of zero or more days filters out.
    if (age < min_age_ms || hot.contains(fact.hash) || pinned.contains(fact.hash)) continue;
    const std::string subject(fact.str_field("subject").value_or(""));
    const std::int64_t age_days = whole_days(age);

    RecDraft draft;
    draft.target = "entity:cold/" + fact.hash;
    draft.summary.template_id = "cold.grain";
    draft.summary.args = {{"subject", subject}, {"age_days", age_days}};
    draft.evidence.push_back(fact.hash);
    draft.proposal = DataProposal{core::Json{{"hash", fact.hash}, {"subject", subject}, {"age_days", age_days}}};
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    draft.severity = Severity::Low;
    draft.action_kind = ActionKind::Flag;
    drafts.push_back(std::move(draft));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
