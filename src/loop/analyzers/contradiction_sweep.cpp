// Subjects that hold several live values for one relation. A single-valued
// (functional) relation with two distinct values is a contradiction by
// definition; any other relation is reported only when a calibrated
// decision model judges a pair of its values unable to both be true. Either
// finding proposes superseding the older facts with the newest value.
//
// Groups are keyed by the namespace exactly as stored with the subject and
// relation normalized, so two namespaces that differ only in case never
// merge and no proposal rewrites one namespace's fact with another's.
#include "loop/analyzers/contradiction_sweep.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

// Pairs sent to the decision model in one request.
constexpr std::size_t kBatch = 16;
// Limits the evidence list only; the supersede proposal still covers every record of the group.
constexpr std::size_t kEvidenceCap = 64;
// Lowest conflict score that flags a pair, so the model may give at most 0.25 to both statements
// being true.
constexpr double kConflict = 0.75;

// Relations treated as single-valued without any configuration. They are inserted as written but
// looked up with a normalized relation, so a new name must be listed in its normalized form.
constexpr std::array<std::string_view, 10> kSeeded = {"assigned_to", "current_plan", "deploy_target", "lives_in",
                                                      "owner",       "primary_email", "region",       "reports_to",
                                                      "status",      "tier"};

using Key = std::tuple<std::string, std::string, std::string>;  // namespace, subject, relation
using Groups = std::map<Key, std::vector<const GrainRecord*>>;

// Returns a pointer into the record, or null when the field is missing or not a string. The
// pointer is valid only while the record is alive and unchanged.
const std::string* string_field(const GrainRecord& g, const char* key) {
  auto it = g.fields.find(key);
  return it != g.fields.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string raw_or_empty(const GrainRecord& g, const char* key) {
  const std::string* v = string_field(g, key);
  return v != nullptr ? *v : std::string();
}

// The hash breaks ties between equal timestamps, so which record counts as newest does not depend
// on the order the facts were read in.
bool older(const GrainRecord* a, const GrainRecord* b) {
  return std::tie(a->created_at_ms, a->hash) < std::tie(b->created_at_ms, b->hash);
}

// Joins the seeded relations with a comma-separated parameter. Blank entries are dropped, so an
// empty parameter leaves just the seeds.
std::set<std::string> functional_set(const std::string& extra) {
  std::set<std::string> out(kSeeded.begin(), kSeeded.end());
  std::size_t start = 0;
  // The loop runs while start equals the size, so the piece after the last comma is handled too.
  // For "owner,,Team" the pieces start at 0, 6 and 7; the middle one is empty and skipped, and
  // start then becomes 12, past the size of 11.
  while (start <= extra.size()) {
    std::size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    std::string name = normalize_text(std::string_view(extra).substr(start, comma - start));
    if (!name.empty()) out.insert(std::move(name));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> hashes_of(const std::vector<const GrainRecord*>& records) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records.size() && i < kEvidenceCap; ++i) out.push_back(records[i]->hash);
  return out;
}

// Every record but the newest (the last, oldest first) is superseded by the
// newest one's values as stored.
std::string supersede_lines(const std::vector<const GrainRecord*>& oldest_first) {
  const GrainRecord& newest = *oldest_first.back();
  core::Json fields = core::Json::object();
  fields["subject"] = raw_or_empty(newest, "subject");
  fields["relation"] = raw_or_empty(newest, "relation");
  fields["object"] = raw_or_empty(newest, "object");
  // The namespace is written only when the newest record has one, so the replacement stays in the
  // group's own namespace.
  if (!newest.ns.empty()) fields["namespace"] = newest.ns;
  std::string out;
  for (const GrainRecord* r : oldest_first) {
    // Skips the newest record, which must not supersede itself. Older records that already hold
    // the newest value are superseded as well.
    if (r->hash == newest.hash) continue;
    if (!out.empty()) out += '\n';
    out += cal_supersede(r->hash, "fact", fields);
  }
  return out;
}

// The relation is left out, so findings about two relations of one subject share a target.
std::string target_of(const Key& key) { return "entity:" + std::get<0>(key) + "/" + std::get<1>(key); }

// Describes how to check later whether the subject again holds more than one value. The baseline
// is zero and lower is better, so any recurrence counts as worse.
MetricSnapshot recurrence_metric(const Key& key, std::size_t n) {
  MetricSnapshot m;
  m.metric = "contradiction_recurrence";
  m.unit = "count";
  m.window = "live";
  // Subject and relation come from stored facts, so both are quoted as CAL literals to keep their
  // text inside the strings of the query.
  m.query = "RECALL facts WHERE subject = " + cal_string_literal(std::get<1>(key)) +
            " AND relation = " + cal_string_literal(std::get<2>(key)) + " | COUNT DISTINCT object > 1";
  m.subject = std::get<1>(key);
  if (!std::get<0>(key).empty()) m.ns = std::get<0>(key);
  m.relation = std::get<2>(key);
  m.baseline = 0.0;
  m.n = n;
  m.review_after_ms = kDayMs;
  m.higher_is_better = false;
  m.horizons_ms = {kDayMs, 7 * kDayMs, 30 * kDayMs};
  return m;
}

// Shared by both kinds of finding. It takes the records by value because it sorts its own copy,
// which leaves the caller's groups in their order.
RecDraft contradiction_draft(const Key& key, std::vector<const GrainRecord*> records, Summary summary) {
  // supersede_lines takes the last record as the newest, so the sort has to come before the
  // proposal is built.
  std::ranges::stable_sort(records, older);
  RecDraft d;
  d.target = target_of(key);
  d.summary = std::move(summary);
  d.evidence = hashes_of(records);
  d.proposal = CalProposal{supersede_lines(records)};
  d.confidence = kDefaultConfidence;
  d.importance = kDefaultImportance;
  d.severity = Severity::Medium;
  d.action_kind = ActionKind::FlagContradiction;
  return d;
}

std::vector<RecDraft> functional_findings(const Groups& groups) {
  std::vector<RecDraft> drafts;
  for (const auto& [key, records] : groups) {
    std::set<std::string> values;
    // Values are compared after normalization, so spellings that normalize alike count once. A
    // record without a string object adds no value but stays in the group.
    for (const GrainRecord* r : records)
      if (const std::string* object = string_field(*r, "object")) values.insert(normalize_text(*object));
    if (values.size() < 2) continue;
    Summary summary;
    summary.template_id = "contradiction.functional";
    summary.args["subject"] = std::get<1>(key);
    summary.args["relation"] = std::get<2>(key);
    summary.args["count"] = static_cast<std::uint64_t>(values.size());
    RecDraft d = contradiction_draft(key, records, std::move(summary));
    d.metric = recurrence_metric(key, records.size());
    drafts.push_back(std::move(d));
  }
  return drafts;
}

// The group is an index into the list that judged_findings builds. The two records are borrowed
// from the facts read by analyze.
struct Pair {
  std::size_t group;
  const GrainRecord* a;
  const GrainRecord* b;
};

// Collects every flagged pair of one group, possibly from several batches, so that the group
// yields a single draft.
struct Flagged {
  std::map<std::string, const GrainRecord*> members;  // by hash
  std::map<std::string, double> answers;             // "not_both:{a}|{b}" → conflict score
  Answered answered;                                 // of the first batch that flagged the group
};

}  // namespace

namespace contradiction_sweep {

// Missing parts keep their separating spaces, so a fact with subject "api", relation "region" and
// no object reads "api region ".
std::string fact_text(const core::Json& fields) {
  auto raw = [&](const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return raw("subject") + " " + raw("relation") + " " + raw("object");
}

}  // namespace contradiction_sweep

namespace {

// Works in three steps: pick the pairs worth asking about within the question budget, ask in
// batches, then turn each group with a flagged pair into one draft. Without a calibrated decider
// there are no findings, and that is not an error.
std::vector<RecDraft> judged_findings(const Decider* decider, const Groups& groups) {
  if (decider == nullptr || !decider->calibrated()) return {};
  std::vector<std::pair<const Key*, const std::vector<const GrainRecord*>*>> list;
  for (const auto& [key, records] : groups) list.emplace_back(&key, &records);

  const std::size_t budget = decider->question_budget();
  std::vector<Pair> pairs;
  bool full = false;
  for (std::size_t index = 0; index < list.size() && !full; ++index) {
    // One record stands for each distinct value, so repeats of a value cost no questions. Three
    // distinct values give three pairs, however many facts hold them.
    std::map<std::string, const GrainRecord*> representatives;  // normalized object → newest record
    for (const GrainRecord* r : *list[index].second) {
      const std::string* object = string_field(*r, "object");
      if (object == nullptr) continue;
      auto [it, inserted] = representatives.try_emplace(normalize_text(*object), r);
      if (!inserted && older(it->second, r)) it->second = r;
    }
    if (representatives.size() < 2) continue;
    std::vector<const GrainRecord*> reps;
    for (const auto& [value, r] : representatives) reps.push_back(r);
    for (std::size_t i = 0; i < reps.size() && !full; ++i) {
      for (std::size_t j = i + 1; j < reps.size(); ++j) {
        // The budget counts pairs over all groups, and groups come in key order, so the earlier
        // keys use it first. With a budget of 2, a group of three values contributes (0,1) and
        // (0,2); the third pair sets the flag that ends all three loops.
        if (pairs.size() >= budget) {
          full = true;
          break;
        }
        pairs.push_back({index, reps[i], reps[j]});
      }
    }
  }

  const std::string backend = decider->describe();
  std::map<std::size_t, Flagged> flagged;
  for (std::size_t start = 0; start < pairs.size(); start += kBatch) {
    const std::size_t end = std::min(pairs.size(), start + kBatch);
    core::Json state_pairs = core::Json::object();
    std::vector<Ask> asks;
    for (std::size_t k = start; k < end; ++k) {
      // Ids restart at p0 in each batch, and the answers are looked up by the same formula. Of 40
      // pairs, the one at index 20 is p4 of the second batch.
      const std::string id = "p" + std::to_string(k - start);
      state_pairs[id] = {{"a", contradiction_sweep::fact_text(pairs[k].a->fields)},
                         {"b", contradiction_sweep::fact_text(pairs[k].b->fields)}};
      asks.push_back(Ask::noul(id, "Can statements \"a\" and \"b\" of pair \"" + id +
                                       "\" (in state.pairs) both be true at the same time?"));
    }
    const core::Json state = {{"pairs", std::move(state_pairs)}};
    auto answered = decider->ask(state, asks);
    // A failed or uncalibrated batch drops only its own pairs; the other batches still count.
    if (!answered || !answered->calibrated) continue;
    for (std::size_t k = start; k < end; ++k) {
      const Pair& pair = pairs[k];
      auto it = answered->noul.find("p" + std::to_string(k - start));
      if (it == answered->noul.end()) continue;
      // The question asks whether both can be true, so the answer is inverted into a conflict
      // score: 0.2 becomes 0.8 and flags the pair, while 0.4 becomes 0.6 and does not.
      const double score = 1.0 - it->second;
      // Written as a negated comparison so that a NaN score is rejected too.
      if (!(score >= kConflict)) continue;
      auto [entry, created] = flagged.try_emplace(pair.group);
      if (created) entry->second.answered = *answered;
      // Keyed by hash, so a record that conflicts with two others is listed once. Only the
      // representatives enter the draft, not older repeats of their values.
      entry->second.members[pair.a->hash] = pair.a;
      entry->second.members[pair.b->hash] = pair.b;
      entry->second.answers["not_both:" + raw_or_empty(*pair.a, "object") + "|" + raw_or_empty(*pair.b, "object")] =
          score;
    }
  }

  std::vector<RecDraft> drafts;
  for (auto& [index, group] : flagged) {
    const Key& key = *list[index].first;
    std::vector<const GrainRecord*> members;
    for (const auto& [hash, r] : group.members) members.push_back(r);
    // The summary reports the strongest conflict of the group, while the individual scores go into
    // judged_by.
    double p = 0.0;
    for (const auto& [text, score] : group.answers)
      if (score > p) p = score;
    Summary summary;
    summary.template_id = "contradiction.judged";
    summary.args["subject"] = std::get<1>(key);
    summary.args["relation"] = std::get<2>(key);
    // The count has to be read here, before the members are moved into the draft.
    summary.args["count"] = static_cast<std::uint64_t>(members.size());
    summary.args["p"] = round_half_away(p, 3);
    RecDraft d = contradiction_draft(key, std::move(members), std::move(summary));
    d.judged_by = group.answered.judged_by(backend, "contradiction", group.answers);
    drafts.push_back(std::move(d));
  }
  return drafts;
}

}  // namespace

// Sorts each fact into one of two group maps by its relation, so a key is judged either by the
// functional rule or by the model, not by both. Facts without a string subject and relation are
// skipped.
LoopResult<std::vector<RecDraft>> ContradictionSweep::analyze(const AnalyzeCtx& ctx) const {
  const std::set<std::string> functional = functional_set(ctx.param_str("extra_relations"));
  auto facts = ctx.grains_of_type("fact", all_grains_query());
  if (!facts) return std::unexpected(std::move(facts.error()));

  // The groups hold pointers into the facts read above, which must stay unmodified until both
  // finders have returned.
  Groups functional_groups;
  Groups other_groups;
  for (const GrainRecord& g : *facts) {
    const std::string* subject = string_field(g, "subject");
    const std::string* relation = string_field(g, "relation");
    if (subject == nullptr || relation == nullptr) continue;
    Key key{g.ns, normalize_text(*subject), normalize_text(*relation)};
    Groups& groups = functional.contains(std::get<2>(key)) ? functional_groups : other_groups;
    // The map was chosen from the relation in the key before this line moves the key away.
    groups[std::move(key)].push_back(&g);
  }
  std::vector<RecDraft> drafts = functional_findings(functional_groups);
  for (RecDraft& d : judged_findings(ctx.decider, other_groups)) drafts.push_back(std::move(d));
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
