// Three kinds of repetition, each consolidated onto its oldest member:
// facts equal after normalization (namespaces compared exactly, so a
// proposal never rewrites one namespace's grain with another's fact),
// observations of one namespace whose word sets overlap past the threshold,
// and borderline observation pairs a calibrated decision model calls the
// same claim. Every member but the keeper is superseded by the keeper's
// content. The pair search is quadratic by design: every pair is compared
// once, the namespace before the similarity.
#include "loop/analyzers/duplicate_sweep.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/text/unicode.hpp"
#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

// The number of elements two sorted ranges of distinct elements share.
template <class Sorted>
std::size_t shared_count(const Sorted& a, const Sorted& b) {
  std::size_t shared = 0;
  auto ia = a.begin();
  auto ib = b.begin();
  // Advances the side with the smaller element, so both ranges are walked once. Unsorted input
  // would make it step over matches.
  while (ia != a.end() && ib != b.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++shared;
      ++ia;
      ++ib;
    }
  }
  return shared;
}

}  // namespace

namespace duplicate_sweep {

// Splits lowercased text into its distinct runs of word characters. Repeated words count once, and
// text with no word characters gives an empty set.
TokenSet tokenize(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  TokenSet tokens;
  std::string piece;
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(lower, pos);
    if (is_word_char(c)) {
      // Decoding moves pos past the whole character, so all of its bytes are copied and a
      // multi-byte letter is not split.
      piece.append(lower, start, pos - start);
    } else if (!piece.empty()) {
      tokens.insert(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      piece.clear();
    }
  }
  // Text that ends in a word character has no separator after it to store the last word.
  if (!piece.empty()) tokens.insert(std::move(piece));
  return tokens;
}

double jaccard(const TokenSet& a, const TokenSet& b) {
  // Two empty sets would divide zero by zero, so they are defined as identical.
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t shared = shared_count(a, b);
  // Shared tokens are in both sizes and are subtracted once. Two sets of three tokens with two in
  // common give 2 / 4 = 0.5.
  const std::size_t either = a.size() + b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(either);
}

std::optional<std::string> obs_text(const core::Json& fields) {
  if (!fields.is_object()) return std::nullopt;
  // The first key holding a string wins, in this order. A body that is not a string is passed over
  // and content is tried next.
  for (const char* key : {"body", "content", "text", "object"}) {
    auto it = fields.find(key);
    if (it != fields.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace duplicate_sweep

namespace {

// Lower end of the similarity range in which a pair is put to the decision model; the upper end is
// the configured threshold.
constexpr double kBorderlineFloor = 0.5;
constexpr double kSameClaim = 0.75;
constexpr std::size_t kBatch = 16;
constexpr std::size_t kEvidenceCap = 64;

// The pair search compares every pair once, so each entry's tokens are
// held as sorted ids of one pass-wide dictionary: the same similarity as
// `jaccard` over the token sets, without comparing strings.
struct Entry {
  // Borrowed from the observations that analyze holds for the whole pass.
  const GrainRecord* record;
  std::string text;
  std::vector<std::uint32_t> tokens;
};

// Whether the similarity of two entries can reach `floor` at all: it is at
// most the smaller size over the larger, computed the same way, so the
// check never drops a pair the full comparison would keep.
bool may_reach(const Entry& a, const Entry& b, double floor) {
  const std::size_t lo = std::min(a.tokens.size(), b.tokens.size());
  const std::size_t hi = std::max(a.tokens.size(), b.tokens.size());
  // Agrees with the similarity of 1.0 that two entries without tokens get. Otherwise sizes 3 and
  // 10 allow at most 0.3, so a floor of 0.5 rules the pair out without comparing tokens.
  if (hi == 0) return true;
  return static_cast<double>(lo) / static_cast<double>(hi) >= floor;
}

double similarity(const Entry& a, const Entry& b) {
  if (a.tokens.empty() && b.tokens.empty()) return 1.0;
  const std::size_t shared = shared_count(a.tokens, b.tokens);
  return static_cast<double>(shared) / static_cast<double>(a.tokens.size() + b.tokens.size() - shared);
}

// Decides the keeper. The hash settles equal timestamps, so the choice does not depend on read
// order.
bool older(const GrainRecord& a, const GrainRecord& b) {
  return std::tie(a.created_at_ms, a.hash) < std::tie(b.created_at_ms, b.hash);
}

// Shortens the evidence only; the proposal still supersedes every member after the keeper.
std::vector<std::string> capped_evidence(const std::vector<std::string>& hashes) {
  return {hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), kEvidenceCap))};
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

const std::string* string_field(const GrainRecord& g, const char* key) {
  auto it = g.fields.find(key);
  return it != g.fields.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Groups facts by exact namespace and normalized subject, relation and object, then drafts one
// consolidation for each group of two or more. The groups point into the local facts, and the
// drafts copy what they need before those go away.
LoopResult<std::vector<RecDraft>> exact_facts(const AnalyzeCtx& ctx) {
  auto facts = ctx.grains_of_type("fact", all_grains_query());
  if (!facts) return std::unexpected(std::move(facts.error()));
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::vector<const GrainRecord*>> groups;
  for (const GrainRecord& g : *facts) {
    const std::string* subject = string_field(g, "subject");
    const std::string* relation = string_field(g, "relation");
    const std::string* object = string_field(g, "object");
    if (subject == nullptr || relation == nullptr || object == nullptr) continue;
    groups[{g.ns, normalize_text(*subject), normalize_text(*relation), normalize_text(*object)}].push_back(&g);
  }
  std::vector<RecDraft> drafts;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::ranges::stable_sort(members, [](const GrainRecord* a, const GrainRecord* b) { return older(*a, *b); });
    const GrainRecord& keeper = *members.front();
    core::Json fields = core::Json::object();
    // The three dereferences rely on the filter above, which let only facts with all three strings
    // into a group. The keeper's stored spelling is used, not the normalized one.
    fields["subject"] = *string_field(keeper, "subject");
    fields["relation"] = *string_field(keeper, "relation");
    fields["object"] = *string_field(keeper, "object");
    if (!keeper.ns.empty()) fields["namespace"] = keeper.ns;
    std::vector<std::string> lines;
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < members.size(); ++i) {
      hashes.push_back(members[i]->hash);
      // Index 0 is the keeper, which is cited as evidence but not superseded.
      if (i > 0) lines.push_back(cal_supersede(members[i]->hash, "fact", fields));
    }
    RecDraft d;
    d.target = "entity:" + std::get<0>(key) + "/" + std::get<1>(key);
    d.summary.template_id = "duplicate.exact";
    d.summary.args["count"] = static_cast<std::uint64_t>(members.size());
    d.summary.args["subject"] = std::get<1>(key);
    d.evidence = capped_evidence(hashes);
    d.proposal = CalProposal{join_lines(lines)};
    d.confidence = kDefaultConfidence;
    d.importance = kDefaultImportance;
    d.severity = Severity::Low;
    d.action_kind = ActionKind::Consolidate;
    drafts.push_back(std::move(d));
  }
  return drafts;
}

// The keeper's text replaces every other member. It is written as
// `content`, the key an observation is stored and superseded under.
RecDraft consolidate_draft(const std::vector<Entry>& entries, const std::vector<std::size_t>& group,
                           Summary summary) {
  // Groups list their indices oldest first, so the front one is the keeper.
  const Entry& keeper = entries[group.front()];
  core::Json fields = core::Json::object();
  fields["content"] = keeper.text;
  if (!keeper.record->ns.empty()) fields["namespace"] = keeper.record->ns;
  std::vector<std::string> lines;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const GrainRecord& member = *entries[group[i]].record;
    hashes.push_back(member.hash);
    if (i > 0) lines.push_back(cal_supersede(member.hash, "observation", fields));
  }
  RecDraft d;
  d.target = "grain:" + keeper.record->hash;
  d.summary = std::move(summary);
  d.evidence = capped_evidence(hashes);
  d.proposal = CalProposal{join_lines(lines)};
  d.confidence = kDefaultConfidence;
  d.importance = kDefaultImportance;
  d.severity = Severity::Info;
  d.action_kind = ActionKind::Consolidate;
  return d;
}

// Two positions in the sorted entries, with a the older one, and their token similarity.
struct Borderline {
  std::size_t a;
  std::size_t b;
  double similarity;
};

// Asks the decision model about pairs that are similar but below the threshold, and appends a
// draft for each pair it calls the same claim. It must run after the near-duplicate search, whose
// taken marks keep already consolidated entries out.
void judged_pairs(const AnalyzeCtx& ctx, const std::vector<Entry>& entries, std::vector<bool>& taken,
                  double threshold, std::vector<RecDraft>& drafts) {
  const Decider* decider = ctx.decider;
  if (decider == nullptr || !decider->calibrated()) return;
  const std::size_t budget = decider->question_budget();
  std::vector<Borderline> pairs;
  // With a budget of zero the quadratic search is not started at all.
  bool full = budget == 0;
  for (std::size_t a = 0; a < entries.size() && !full; ++a) {
    if (taken[a]) continue;
    for (std::size_t b = a + 1; b < entries.size(); ++b) {
      if (taken[b] || entries[a].record->ns != entries[b].record->ns) continue;
      if (!may_reach(entries[a], entries[b], kBorderlineFloor)) continue;
      const double s = similarity(entries[a], entries[b]);
      // Keeps similarities from the floor up to, but not including, the threshold. A threshold of
      // 0.5 or lower leaves no such range, and no question is asked.
      if (s < kBorderlineFloor || s >= threshold) continue;
      // Pairs are taken in order of age until the budget is used up, not by how similar they are.
      if (pairs.size() >= budget) {
        full = true;
        break;
      }
      pairs.push_back({a, b, s});
    }
  }
  const std::string backend = decider->describe();
  for (std::size_t start = 0; start < pairs.size(); start += kBatch) {
    const std::size_t end = std::min(pairs.size(), start + kBatch);
    core::Json state_pairs = core::Json::object();
    std::vector<Ask> asks;
    for (std::size_t k = start; k < end; ++k) {
      const std::string id = "p" + std::to_string(k - start);
      state_pairs[id] = {{"a", entries[pairs[k].a].text}, {"b", entries[pairs[k].b].text}};
      asks.push_back(Ask::noul(
          id, "Do texts \"a\" and \"b\" of pair \"" + id + "\" (in state.pairs) state the same claim?"));
    }
    const core::Json state = {{"pairs", std::move(state_pairs)}};
    auto answered = decider->ask(state, asks);
    // A batch that fails or is not calibrated is skipped without failing the pass, and its entries
    // stay free for later batches.
    if (!answered || !answered->calibrated) continue;
    for (std::size_t k = start; k < end; ++k) {
      const Borderline& pair = pairs[k];
      auto it = answered->noul.find("p" + std::to_string(k - start));
      if (it == answered->noul.end()) continue;
      const double p = it->second;
      // An entry joins at most one judged draft. If the model confirms both (0,1) and (0,2), only
      // the first becomes a draft, so no observation is superseded by one proposal while it is the
      // keeper of another.
      if (!(p >= kSameClaim) || taken[pair.a] || taken[pair.b]) continue;
      taken[pair.a] = true;
      taken[pair.b] = true;
      Summary summary;
      summary.template_id = "duplicate.judged";
      summary.args["count"] = 2U;
      summary.args["p"] = round_half_away(p, 3);
      summary.args["similarity"] = round_half_away(pair.similarity, 3);
      RecDraft d = consolidate_draft(entries, {pair.a, pair.b}, std::move(summary));
      d.judged_by = answered->judged_by(backend, "duplicate", {{"same_claim", p}});
      drafts.push_back(std::move(d));
    }
  }
}

}  // namespace

// Runs the three searches in order: exact facts, near-duplicate observations, then judged pairs
// among what is left. All of them add to one list, which is sorted by target at the end. A failed
// read of facts or observations fails the whole pass.
LoopResult<std::vector<RecDraft>> DuplicateSweep::analyze(const AnalyzeCtx& ctx) const {
  auto drafts = exact_facts(ctx);
  if (!drafts) return drafts;
  const double threshold = ctx.param_f64("jaccard");
  auto observations = ctx.grains_of_type("observation", all_grains_query());
  if (!observations) return std::unexpected(std::move(observations.error()));

  std::vector<Entry> entries;
  std::unordered_map<std::string, std::uint32_t> dictionary;
  for (const GrainRecord& g : *observations) {
    auto text = duplicate_sweep::obs_text(g.fields);
    if (!text) continue;
    std::vector<std::uint32_t> ids;
    for (const std::string& token : duplicate_sweep::tokenize(*text)) {
      // The size is read before the insertion, so new tokens get 0, 1, 2 and so on, while a known
      // token returns the id it already has.
      ids.push_back(dictionary.try_emplace(token, static_cast<std::uint32_t>(dictionary.size())).first->second);
    }
    // Ids follow first appearance, not token order. If "b" already has id 0 and "a" is new with id
    // 2, the list arrives as 2, 0 and must be sorted for shared_count.
    std::ranges::sort(ids);
    entries.push_back({&g, std::move(*text), std::move(ids)});
  }
  // From here on entries are addressed by position, so the order must not change. Oldest first
  // makes the start of each group its keeper.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) { return older(*a.record, *b.record); });

  std::vector<bool> taken(entries.size(), false);
  // Each entry is compared with the group's oldest member only. At a threshold of 0.8, if A and B
  // score 0.85, B and C 0.85 but A and C 0.7, then B joins A and C stays out.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (taken[i]) continue;
    std::vector<std::size_t> group{i};
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (taken[j] || entries[j].record->ns != entries[i].record->ns) continue;
      if (!may_reach(entries[i], entries[j], threshold)) continue;
      if (similarity(entries[i], entries[j]) >= threshold) {
        taken[j] = true;
        group.push_back(j);
      }
    }
    // An entry that found no match stays unmarked, so the decision model may still be asked about
    // it.
    if (group.size() < 2) continue;
    taken[i] = true;
    Summary summary;
    summary.template_id = "duplicate.near";
    summary.args["count"] = static_cast<std::uint64_t>(group.size());
    summary.args["threshold"] = threshold;
    drafts->push_back(consolidate_draft(entries, group, std::move(summary)));
  }
  judged_pairs(ctx, entries, taken, threshold, *drafts);
  sort_by_target(*drafts);
  return drafts;
}

}  // namespace kelno::loop
