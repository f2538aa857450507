/*
 * Checks how the contradiction sweep turns conflicting facts into drafts. Facts of a functional
 * relation conflict as soon as their normalized values differ; for other relations, pairs of
 * values are put to a scripted decision model, which needs a decider in the context. A test fills
 * the context parts with parameters and facts, attaches a decider if it wants the second path, and
 * runs the sweep. The parts hold a plain pointer to the decider, so the rig that owns it has to
 * outlive the call; the rig also keeps the requests sent, for checking batches and budget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "loop/analyzers/contradiction_sweep.hpp"
#include "loop/fake_decider.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::CtxParts;
using testing::grain;
using testing::hash_of;

// The tag picks the hash, so facts in one test need different tags. The object is JSON rather than
// a string, to allow values that are not text.
GrainRecord contradicting_fact(char tag, std::string ns, std::int64_t at, std::string subject, std::string relation,
                 core::Json object) {
  return grain(hash_of(tag), "fact", std::move(ns), at,
               {{"subject", std::move(subject)}, {"relation", std::move(relation)}, {"object", std::move(object)}});
}

LoopResult<std::vector<RecDraft>> sweep_contradictions(const CtxParts& parts) { return ContradictionSweep().analyze(parts.ctx()); }

// The sweep is called directly here and not through a manifest that fills in defaults, so the
// parameter has to be set by hand.
CtxParts defaults() {
  CtxParts parts;
  parts.params = {{"extra_relations", ""}};
  return parts;
}

// Throws, and so fails the test, if the proposal is of another kind. The reference points into the
// draft and is valid as long as the draft is.
const std::string& contradiction_cal(const RecDraft& d) { return std::get<CalProposal>(d.proposal).cal; }

TEST(ContradictionFunctional, TheWorkedExample) {
  CtxParts parts = defaults();
  // The two facts differ in the case of subject and relation and still form one group. Target,
  // summary and query use the normalized spelling, while the replacement fact keeps the spelling
  // of the newest record, "Lives_In".
  parts.substrate.add(contradicting_fact('1', "team", 1, "Alice", "lives_in", "Berlin"));
  parts.substrate.add(contradicting_fact('2', "team", 2, "alice", "Lives_In", "Paris"));
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  const RecDraft& d = (*drafts)[0];
  EXPECT_EQ(d.target, "entity:team/alice");
  EXPECT_EQ(d.summary.render(), "\"alice\" holds 2 live values for functional relation \"lives_in\"");
  EXPECT_EQ(contradiction_cal(d), "SUPERSEDE " + hash_of('1') +
                           R"( WITH fact {"namespace":"team","object":"Paris","relation":"Lives_In","subject":"alice"})");
  EXPECT_EQ(d.evidence, (std::vector<std::string>{hash_of('1'), hash_of('2')}));
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::FlagContradiction);
  ASSERT_TRUE(d.metric);
  EXPECT_EQ(d.metric->metric, "contradiction_recurrence");
  EXPECT_EQ(d.metric->query, R"(RECALL facts WHERE subject = "alice" AND relation = "lives_in" | COUNT DISTINCT object > 1)");
  EXPECT_EQ(d.metric->ns, "team");
  EXPECT_EQ(d.metric->n, 2u);
  EXPECT_EQ(d.metric->review_after_ms, 86400000);
  // One, seven and thirty days in milliseconds; the review falls on the first of them.
  EXPECT_EQ(d.metric->horizons_ms, (std::vector<std::int64_t>{86400000, 604800000, 2592000000}));
  EXPECT_FALSE(d.judged_by);
}

TEST(ContradictionFunctional, WhatCountsAsAConflict) {
  struct Case {
    const char* name;
    std::vector<GrainRecord> facts;
    std::string extra;
    std::vector<std::string> targets;
  };
  // No decider is attached, so the last row yields nothing even though its values differ. "Berlin"
  // and "berlin " are one value after normalizing. The extra relations split at commas into three
  // pieces, the middle one empty, and each named relation then counts as functional.
  const Case cases[] = {
      {"normalized objects agree",
       {contradicting_fact('1', "n", 1, "u", "lives_in", "Berlin"), contradicting_fact('2', "n", 2, "u", "lives_in", "berlin ")}, "", {}},
      {"relation in capitals is functional",
       {contradicting_fact('1', "n", 1, "u", "Status", "open"), contradicting_fact('2', "n", 2, "u", "status", "closed")}, "", {"entity:n/u"}},
      {"namespaces differing in case never merge",
       {contradicting_fact('1', "Team", 1, "u", "owner", "a"), contradicting_fact('2', "team", 2, "u", "owner", "b")}, "", {}},
      {"extra relations are normalized, empty pieces ignored",
       {contradicting_fact('1', "n", 1, "u", "insurance_plan", "a"), contradicting_fact('2', "n", 2, "u", "Insurance_Plan", "b"),
        contradicting_fact('3', "n", 1, "v", "prior_auth", "a"), contradicting_fact('4', "n", 2, "v", "prior_auth", "b")},
       " Insurance_Plan ,,prior_auth", {"entity:n/u", "entity:n/v"}},
      {"an unlisted relation is not functional",
       {contradicting_fact('1', "n", 1, "u", "likes", "a"), contradicting_fact('2', "n", 2, "u", "likes", "b")}, "", {}},
  };
  for (const Case& c : cases) {
    CtxParts parts;
    parts.params = {{"extra_relations", c.extra}};
    for (const GrainRecord& g : c.facts) parts.substrate.add(g);
    auto drafts = sweep_contradictions(parts);
    ASSERT_TRUE(drafts) << c.name;
    std::vector<std::string> targets;
    for (const RecDraft& d : *drafts) targets.push_back(d.target);
    EXPECT_EQ(targets, c.targets) << c.name;
  }
}

// The facts are added out of order, but evidence and commands run from oldest to newest. The empty
// namespace is left out of the metric and of the replacement fact, and the target keeps just the
// slash.
TEST(ContradictionFunctional, EveryOlderRecordIsSupersededByTheNewest) {
  CtxParts parts = defaults();
  parts.substrate.add(contradicting_fact('5', "", 50, "u", "region", "eu"));
  parts.substrate.add(contradicting_fact('1', "", 10, "u", "region", "us"));
  parts.substrate.add(contradicting_fact('3', "", 30, "u", "region", 42));  // not a value, still superseded
  parts.substrate.add(contradicting_fact('2', "", 20, "u", "region", "ap"));
  parts.substrate.add(contradicting_fact('4', "", 40, "u", "region", "us"));
  // Same millisecond: the larger hash is the newer and supplies the value.
  parts.substrate.add(contradicting_fact('6', "", 50, "u", "region", "ap"));
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  const RecDraft& d = (*drafts)[0];
  // The values us, eu and ap make three. The number 42 is not counted as a value, though its
  // record is among the six in the metric.
  EXPECT_EQ(d.summary.args["count"], 3);
  EXPECT_EQ(d.metric->n, 6u);
  EXPECT_FALSE(d.metric->ns);
  EXPECT_EQ(d.target, "entity:/u");
  EXPECT_EQ(d.evidence, (std::vector<std::string>{hash_of('1'), hash_of('2'), hash_of('3'), hash_of('4'),
                                                  hash_of('5'), hash_of('6')}));
  const std::string with = R"( WITH fact {"object":"ap","relation":"region","subject":"u"})";
  std::string expected;
  // Lines are joined with newlines, none after the last. Record 6 supplies the value, so it has no
  // line of its own.
  for (char tag : {'1', '2', '3', '4', '5'}) expected += (expected.empty() ? "" : "\n") + ("SUPERSEDE " + hash_of(tag) + with);
  EXPECT_EQ(contradiction_cal(d), expected);
}

TEST(ContradictionFunctional, MetricQueryQuotesMemoryText) {
  CtxParts parts = defaults();
  // The subject is a"b\c. In the query both the quote and the backslash need a backslash in front,
  // or the quote would end the string early.
  parts.substrate.add(contradicting_fact('1', "n", 1, "a\"b\\c", "owner", "x"));
  parts.substrate.add(contradicting_fact('2', "n", 2, "a\"b\\c", "owner", "y"));
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].metric->query,
            R"(RECALL facts WHERE subject = "a\"b\\c" AND relation = "owner" | COUNT DISTINCT object > 1)");
}

TEST(ContradictionFunctional, HundredFactsCapEvidenceNotLines) {
  CtxParts parts = defaults();
  for (int i = 0; i < 100; ++i) {
    // 16 hex digits and the terminator. With 48 zeros in front the hash has the full 64
    // characters, and the padding makes text order follow the number.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016x", i);
    parts.substrate.add(grain(std::string(48, '0') + buf, "fact", "n", i,
                              {{"subject", "u"}, {"relation", "owner"}, {"object", "v" + std::to_string(i)}}));
  }
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].evidence.size(), 64u);
  // The newest of the 100 facts replaces the other 99. That gives 99 lines and 98 newlines between
  // them, so the cap of 64 on the evidence does not shorten the command.
  EXPECT_EQ(std::ranges::count(contradiction_cal((*drafts)[0]), '\n'), 98);
}

// Relation "likes" (not functional) with the given objects, one fact each,
// in read order and ascending age.
void likes(CtxParts& parts, std::string subject, std::initializer_list<const char*> objects, char first_tag) {
  // Tags count up from the first one, so two calls on the same parts must start far enough apart:
  // three objects from '1' use 1 to 3, and the next call can start at '4'.
  char tag = first_tag;
  std::int64_t at = 1;
  for (const char* o : objects) parts.substrate.add(contradicting_fact(tag++, "n", at++, subject, "likes", o));
}

TEST(ContradictionJudged, PairsOfRepresentativesGoToTheModel) {
  // Pair ids follow representative order (ascending normalized object):
  // a|b p0, a|c p1, a|d p2, b|c p3, b|d p4, c|d p5.
  testing::DeciderRig rig(testing::every_question([](const std::string& id) {
    // The model answers how likely it is that both statements hold, and the score is one minus
    // that. A score of 0.75 is just enough.
    if (id == "p0") return 0.25;  // score 0.75 flags
    if (id == "p1") return 0.26;  // 0.74 does not
    // Scores 0.91234, the highest here, which the summary shows as 0.912.
    if (id == "p3") return 0.08766;
    return 1.0;
  }));
  CtxParts parts = defaults();
  parts.decider = rig.decider.get();
  likes(parts, "u", {"a", "b", "c", "d"}, '1');
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(rig.sent.size(), 1u);
  // Four values make 4 * 3 / 2 = 6 pairs, all sent in one request.
  EXPECT_EQ(rig.sent[0]["questions"].size(), 6u);
  EXPECT_EQ(core::write_sorted(rig.sent[0]["state"]["pairs"]["p0"]), R"({"a":"u likes a","b":"u likes b"})");
  EXPECT_EQ(rig.sent[0]["questions"]["p5"]["instructions"],
            "Can statements \"a\" and \"b\" of pair \"p5\" (in state.pairs) both be true at the same time?");
  ASSERT_EQ(drafts->size(), 1u);
  const RecDraft& d = (*drafts)[0];
  // Flagged: a|b and b|c; d took part in no flagged pair.
  EXPECT_EQ(d.evidence, (std::vector<std::string>{hash_of('1'), hash_of('2'), hash_of('3')}));
  EXPECT_EQ(d.summary.render(),
            "\"u\" holds 3 live values for relation \"likes\" that a decision model judged cannot both be true (p = "
            "0.912); \"likes\" is not a seeded functional relation");
  ASSERT_TRUE(d.judged_by);
  EXPECT_EQ(d.judged_by->stage, "contradiction");
  EXPECT_EQ(d.judged_by->backend, "scripted");
  // Just the flagged pairs are recorded, under their values and not under the pair ids of the
  // request.
  EXPECT_EQ(d.judged_by->answers.size(), 2u);
  EXPECT_DOUBLE_EQ(d.judged_by->answers.at("not_both:a|b"), 0.75);
  EXPECT_FALSE(d.metric);
  // The replacement is c, the newest value among the flagged ones. The fact for d is newer, but no
  // pair with it was flagged, so it neither supplies the value nor is superseded.
  const std::string with = R"( WITH fact {"namespace":"n","object":"c","relation":"likes","subject":"u"})";
  EXPECT_EQ(contradiction_cal(d), "SUPERSEDE " + hash_of('1') + with + "\nSUPERSEDE " + hash_of('2') + with);
}

TEST(ContradictionJudged, BudgetBatchesAndGates) {
  {  // A budget of 3 pairs the first group alone.
    testing::DeciderRig rig(testing::every_question([](const std::string&) { return 1.0; }), true, 3);
    CtxParts parts = defaults();
    parts.decider = rig.decider.get();
    // Each group has three pairs. The budget is used up by u, so no pair of v is sent.
    likes(parts, "u", {"a", "b", "c"}, '1');
    likes(parts, "v", {"a", "b", "c"}, '4');
    ASSERT_TRUE(sweep_contradictions(parts));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(core::write_sorted(rig.sent[0]["state"]["pairs"]["p2"]), R"({"a":"u likes b","b":"u likes c"})");
    EXPECT_EQ(rig.sent[0]["questions"].size(), 3u);
  }
  {  // 21 pairs within the budget of 20: batches of 16 and 4.
    testing::DeciderRig rig(testing::every_question([](const std::string&) { return 1.0; }), true, 20);
    CtxParts parts = defaults();
    parts.decider = rig.decider.get();
    // Seven values make 7 * 6 / 2 = 21 pairs, so one pair goes unasked.
    likes(parts, "u", {"a", "b", "c", "d", "e", "f", "g"}, 'a');
    ASSERT_TRUE(sweep_contradictions(parts));
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[0]["questions"].size(), 16u);
    EXPECT_EQ(rig.sent[1]["questions"].size(), 4u);
  }
  {  // An uncalibrated backend is never asked.
    // An answer of 0.0 would flag the pair if it were asked, so the empty result has to come from
    // the calibration flag.
    testing::DeciderRig rig(testing::every_question([](const std::string&) { return 0.0; }), false);
    CtxParts parts = defaults();
    parts.decider = rig.decider.get();
    likes(parts, "u", {"a", "b"}, '1');
    EXPECT_TRUE(sweep_contradictions(parts)->empty());
    EXPECT_TRUE(rig.sent.empty());
  }
}

TEST(ContradictionJudged, FunctionalBeforeJudgedOnOneTarget) {
  testing::DeciderRig rig(testing::every_question([](const std::string&) { return 0.0; }));
  CtxParts parts = defaults();
  parts.decider = rig.decider.get();
  // The judged facts are added first, yet the functional draft has to lead. Both relations belong
  // to the same subject and namespace, which gives the two drafts one target.
  likes(parts, "u", {"a", "b"}, '1');
  parts.substrate.add(contradicting_fact('8', "n", 1, "u", "owner", "x"));
  parts.substrate.add(contradicting_fact('9', "n", 2, "u", "owner", "y"));
  auto drafts = sweep_contradictions(parts);
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 2u);
  EXPECT_EQ((*drafts)[0].summary.template_id, "contradiction.functional");
  EXPECT_EQ((*drafts)[1].summary.template_id, "contradiction.judged");
  EXPECT_EQ((*drafts)[0].target, (*drafts)[1].target);
}

// The read error is passed on unchanged; an empty list would look like a memory without conflicts.
TEST(ContradictionSweep, AReadFailureIsTheResult) {
  CtxParts parts = defaults();
  parts.substrate.failing.insert({"fact", "*"});
  auto drafts = sweep_contradictions(parts);
  ASSERT_FALSE(drafts);
  EXPECT_EQ(drafts.error().to_string(), "LOP-E001 substrate call failed: read fact failed");
}

}  // namespace
}  // namespace kelno::loop
