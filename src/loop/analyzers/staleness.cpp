// Grains whose declared validity ended more than the grace period ago get a
// one-line FORGET proposal each; nothing is forgotten before review.
#include "loop/analyzers/staleness.hpp"

#include <algorithm>

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/findings.hpp"

namespace kelno::loop {
namespace {

// Past this long after the validity end a stale grain matters more.
constexpr std::int64_t kMediumAfterMs = 91 * kDayMs;

}  // namespace

LoopResult<std::vector<RecDraft>> Staleness::analyze(const AnalyzeCtx& ctx) const {
  const std::int64_t cutoff = ctx.now_ms - ctx.param_i64("grace_days") * kDayMs;
  auto grains = ctx.grains_of_type("fact", all_grains_query());
  if (!grains) return std::unexpected(std::move(grains.error()));
  auto observations = ctx.grains_of_type("observation", all_grains_query());
  if (!observations) return std::unexpected(std::move(observations.error()));
  grains->insert(grains->end(), std::make_move_iterator(observations->begin()),
                 std::make_move_iterator(observations->end()));

  std::vector<RecDraft> drafts;
  for (const GrainRecord& g : *grains) {
    if (!g.valid_to_ms || !(*g.valid_to_ms < cutoff)) continue;
    const std::int64_t age = ctx.now_ms - *g.valid_to_ms;
    const auto subject = g.str_field("subject");
    RecDraft d;
    d.target = "grain:" + g.hash;
    d.summary.template_id = "staleness.expired";
    d.summary.args["subject"] = subject ? std::string(*subject) : g.hash.substr(0, 12);
    d.summary.args["age_days"] = static_cast<std::uint64_t>(whole_days(std::max<std::int64_t>(age, 0)));
    d.evidence = {g.hash};
    d.proposal = CalProposal{"FORGET " + g.hash};
    d.confidence = kDefaultConfidence;
    d.importance = kDefaultImportance;
    d.severity = age >= kMediumAfterMs ? Severity::Medium : Severity::Low;
    d.action_kind = ActionKind::Expire;
    drafts.push_back(std::move(d));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
