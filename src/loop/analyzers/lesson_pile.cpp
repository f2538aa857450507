/*
 * Groups lesson facts by namespace and subject and flags each group larger than max_active. The
 * facts are read once, moved into the groups, and sorted oldest first. Each lesson's verdict is
 * then looked up in the context by hash and reported both as readable text and as data. The
 * finding only flags the pile; it picks no lesson to drop.
 */
#include "loop/analyzers/lesson_pile.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/text/unicode.hpp"
#include "loop/analyzer/findings.hpp"

namespace kelno::loop {
namespace {

constexpr std::size_t kShortChars = 8;
constexpr std::string_view kNotApplied = "not applied by the loop";

// "3fa9c2e1… (unmeasured)"
std::string member_line(std::string_view address, std::string_view status) {
  // Steps over whole code points, so the cut never splits a multi-byte character; a shorter
  // address is kept whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kShortChars && pos < address.size(); ++n) core::decode_utf8(address, pos);
  std::string out(address.substr(0, pos));
  out += "\u2026 (";
  out += status;
  out += ')';
  return out;
}

// Requiring a subject here is what allows analyze to dereference it when building the key.
bool is_lesson(const GrainRecord& fact) {
  return fact.str_field("relation") == std::optional<std::string_view>("lesson") && fact.str_field("subject");
}

}  // namespace

LoopResult<std::vector<RecDraft>> LessonPile::analyze(const AnalyzeCtx& ctx) const {
  // The floor of 1 also keeps a negative setting from becoming a huge unsigned bound in the size
  // check.
  const std::int64_t max_active = std::max<std::int64_t>(1, ctx.param_i64("max_active"));

  auto facts = ctx.grains_of_type("fact", all_grains_query());
  if (!facts) return std::unexpected(facts.error());

  // Keyed by namespace, then subject, both exactly as stored: "Alice" and
  // "alice" are two entities, and so is one subject in two namespaces.
  std::map<std::pair<std::string, std::string>, std::vector<GrainRecord>> piles;
  for (auto& fact : *facts) {
    if (!is_lesson(fact)) continue;
    // The key is copied out of the fact before the fact is moved into its pile.
    std::pair<std::string, std::string> key{fact.ns, std::string(*fact.str_field("subject"))};
    piles[std::move(key)].push_back(std::move(fact));
  }

  std::vector<RecDraft> drafts;
  for (auto& [key, pile] : piles) {
    // A pile exactly at the budget stays quiet: with max_active 5, five lessons pass and six are
    // flagged.
    if (pile.size() <= static_cast<std::uint64_t>(max_active)) continue;
    // Ties on time fall back to the hash, so the listing does not depend on read order.
    std::stable_sort(pile.begin(), pile.end(), [](const GrainRecord& a, const GrainRecord& b) {
      if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
      return a.hash < b.hash;
    });
    const auto& [ns, subject] = key;
    core::Json addresses = core::Json::array();
    core::Json statuses = core::Json::object();
    std::string members;
    RecDraft draft;
    for (const auto& lesson : pile) {
      const auto verdict = ctx.verdicts.find(lesson.hash);
      const std::string_view status = verdict != ctx.verdicts.end() ? std::string_view(verdict->second) : kNotApplied;
      addresses.push_back(lesson.hash);
      statuses[lesson.hash] = status;
      if (!members.empty()) members += ", ";
      members += member_line(lesson.hash, status);
      draft.evidence.push_back(lesson.hash);
    }
    // An empty namespace leaves out its segment: "entity:Alice" against "entity:work/Alice".
    draft.target = ns.empty() ? "entity:" + subject : "entity:" + ns + "/" + subject;
    draft.summary.template_id = "lesson.pile";
    draft.summary.args = {{"count", static_cast<std::uint64_t>(pile.size())},
                          {"subject", subject},
                          {"max_active", max_active},
                          {"members", std::move(members)}};
    draft.proposal = DataProposal{
        core::Json{{"pile", std::move(addresses)}, {"verdicts", std::move(statuses)}, {"max_active", max_active}}};
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    draft.severity = Severity::Medium;
    draft.action_kind = ActionKind::Flag;
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

}  // namespace kelno::loop
