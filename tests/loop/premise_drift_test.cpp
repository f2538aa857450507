// Premise drift of applied and open recommendations.
#include <gtest/gtest.h>

#include "leg_substrate.hpp"
#include "loop/engine/drift/premise_drift.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// Only sets the link. The successor itself is not stored, so a test can leave it out to stand for
// a grain that is gone.
GrainRecord with_successor(GrainRecord g, std::string next) {
  g.superseded_by = std::move(next);
  return g;
}

TEST(SameValue, ComparesTheFirstSharedText) {
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool same;
  };
  // The first name that both sides hold decides, and later ones are not looked at: content "x"
  // matches "X" although body "1" and "2" differ. Two grains that share no comparable text are not
  // the same value, even when their other fields are equal, as with n.
  const std::vector<Case> cases = {
      {"object, case and blanks ignored", {{"object", "Paris"}}, {{"object", "  paris "}}, true},
      {"object differs", {{"object", "Paris"}}, {{"object", "Lyon"}}, false},
      {"content before body", {{"content", "x"}, {"body", "1"}}, {{"content", "X"}, {"body", "2"}}, true},
      {"first name both hold", {{"content", "x"}, {"text", "t"}}, {{"body", "b"}, {"text", "T"}}, true},
      {"nothing comparable", {{"n", 1}}, {{"n", 1}}, false},
      {"object only on one side falls back", {{"object", "o"}, {"text", "t"}}, {{"text", "t"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_value(grain("a", "fact", "", 0, c.a), grain("b", "fact", "", 0, c.b)), c.same) << c.name;
}

// Holds the two places the drift passes work on: grains in the substrate, and statuses, applied
// entries, outcomes and audit heads in the state. A recommendation has to be in both, which is
// what rec takes care of. GoogleTest builds a new fixture for each test, so hashes may be reused
// between tests.
class Drift : public ::testing::Test {
 protected:
  testing::LegSubstrate substrate;
  LoopPersisted state;

  // A stored recommendation citing `evidence`, with the given status.
  std::string rec(std::string tag, std::vector<std::string> evidence, RecStatus status) {
    Recommendation r;
    r.analyzer = "loop.test/1";
    r.target_ref = "entity:x";
    r.dedup_key = tag;
    r.evidence = std::move(evidence);
    r.proposal = CalProposal{"ADD fact {}"};
    // The hash comes from the tag alone, so tags must differ within a test; a repeated one would
    // overwrite the earlier status.
    const std::string hash = addr("7ec" + tag);
    substrate.add(grain(hash, "recommendation", "kelno-loop", 1, r.to_json()));
    // The record's own status stays at its default, and the index carries the one the passes go
    // by.
    state.status_index[hash] = status;
    return hash;
  }
  // Stores a fact that differs from others only in hash and object. Naming a next hash marks it as
  // superseded, but the successor needs its own call.
  void fact(const std::string& hash, std::string object, std::optional<std::string> next = std::nullopt) {
    auto g = grain(hash, "fact", "ns", 1, {{"subject", "s"}, {"relation", "r"}, {"object", std::move(object)}});
    if (next) g = with_successor(std::move(g), *next);
    substrate.add(std::move(g));
  }
};

TEST_F(Drift, AppliedRecommendationsGainOneRecordPerCountChange) {
  fact(addr("c1"), "Paris", addr("c2"));
  fact(addr("c2"), "Lyon");
  fact(addr("c3"), "old", addr("c4"));  // replaced by what the apply created: exempt
  fact(addr("c4"), "new");
  // Of the two citations only c1 counts as drifted, from Paris to Lyon. The change from c3 to c4
  // is the work of the recommendation itself, because c4 is listed in created_hashes.
  const std::string hash = rec("a", {addr("c1"), addr("c3")}, RecStatus::Applied);
  state.applied[hash].target_ref = "entity:x";
  state.applied[hash].created_hashes = {addr("c4")};

  // Each pass reports the current count again, but an outcome is stored only when the count
  // differs from the last one. Three passes at 1000, 1001 and 1002 therefore leave one record,
  // measured at 1000.
  for (int pass = 0; pass < 3; ++pass) {
    auto inputs = detect_premise_drift(substrate, state, 1000 + pass);
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_EQ((*inputs)[0].current, 1.0);
    EXPECT_EQ((*inputs)[0].metric, "premise_drift");
    EXPECT_EQ((*inputs)[0].target_ref, "entity:x");
  }
  ASSERT_EQ(state.outcomes[hash].size(), 1u);
  const auto& record = state.outcomes[hash][0];
  EXPECT_EQ(record.verdict, "drifted");
  EXPECT_EQ(record.baseline_kind, "snapshot");
  EXPECT_EQ(record.measured_at_ms, 1000);

  // The exempt successor is itself replaced: that is not the apply's grain.
  state.applied[hash].created_hashes.clear();
  // With created_hashes empty the change of c3 counts as well. The count goes from 1 to 2, and
  // that difference adds the second record.
  ASSERT_TRUE(detect_premise_drift(substrate, state, 2000));
  ASSERT_EQ(state.outcomes[hash].size(), 2u);
  EXPECT_EQ(state.outcomes[hash][1].current, 2.0);
}

TEST_F(Drift, OnlyTheFirstSuccessorIsCompared) {
  fact(addr("c1"), "Paris", addr("c2"));
  fact(addr("c2"), " PARIS", addr("c3"));
  fact(addr("c3"), "Lyon");
  const std::string hash = rec("a", {addr("c1")}, RecStatus::Applied);
  // Indexing inserts a default entry, so the recommendation is present in applied as well as in
  // the status index.
  state.applied[hash];
  // The chain runs from Paris over " PARIS" to Lyon. The first step keeps the value, and the later
  // change to Lyon is not followed, so nothing has drifted.
  auto inputs = detect_premise_drift(substrate, state, 1);
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->empty());
}

TEST_F(Drift, WithdrawalNeedsAllOrOneDriftedCitation) {
  fact(addr("c1"), "a", addr("d1"));
  fact(addr("d1"), "b");
  fact(addr("c2"), "same");
  fact(addr("c3"), "x", addr("d3"));
  // d3 is gone: a retracted successor has drifted.
  const std::string partly = rec("p", {addr("c1"), addr("c2")}, RecStatus::Pending);
  const std::string fully = rec("f", {addr("c1"), addr("c3")}, RecStatus::Approved);
  const std::string no_evidence = rec("n", {}, RecStatus::Pending);
  const std::string rejected = rec("r", {addr("c1")}, RecStatus::Rejected);
  // Gives the recommendation an earlier audit record, so that the link to it can be checked below.
  state.audit_heads[fully] = addr("a0");

  // With true, every citation must have drifted. That holds for fully with 2 of 2 but not for
  // partly with 1 of 2. The rejected one cites only a drifted grain, yet it is no longer open and
  // stays as it is.
  auto all = withdraw_drifted_open(substrate, state, true, 5000);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(state.status_index[fully], RecStatus::Withdrawn);
  EXPECT_EQ(state.status_index[partly], RecStatus::Pending);
  EXPECT_EQ(state.status_index[rejected], RecStatus::Rejected);
  ASSERT_EQ(substrate.written.size(), 1u);
  const Json& audit = substrate.written[0].fields;
  EXPECT_EQ(substrate.written[0].ns, "kelno-loop");
  EXPECT_EQ(audit["because"], "2 of 2 cited grains were superseded by a different value or retracted");
  EXPECT_EQ(audit["actor"], "engine:loop.premise_drift");
  EXPECT_EQ(audit["from_status"], "approved");
  EXPECT_EQ(audit["to_status"], "withdrawn");
  // The audit record derives from the recommendation first and from the previous audit head
  // second. It then becomes the new head, which keeps the history a chain.
  EXPECT_EQ(audit["derived_from"], (Json{fully, addr("a0")}));
  EXPECT_EQ(state.audit_heads[fully], addr("a0d11"));

  // With false, one drifted citation is enough, so partly now goes. The count is 1 because fully
  // was already withdrawn by the first pass.
  auto one = withdraw_drifted_open(substrate, state, false, 5000);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(state.status_index[partly], RecStatus::Withdrawn);
  EXPECT_EQ(substrate.written[1].fields["because"],
            "1 of 2 cited grains were superseded by a different value or retracted");
  // No citations at all does not count as all of them drifted; the status survives both passes.
  EXPECT_EQ(state.status_index[no_evidence], RecStatus::Pending);
}

TEST_F(Drift, RepeatedCitationsCountEachTime) {
  fact(addr("c1"), "a", addr("d1"));
  fact(addr("d1"), "b");
  fact(addr("c2"), "kept");
  const std::string hash = rec("p", {addr("c1"), addr("c1"), addr("c2")}, RecStatus::Pending);
  // Citations are counted, not distinct grains: c1 is listed twice and adds 2.
  EXPECT_EQ(drifted_count(substrate, {addr("c1"), addr("c1"), addr("c2")}, {}), 2u);
  auto n = withdraw_drifted_open(substrate, state, true, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // 2 of 3
  EXPECT_EQ(state.status_index[hash], RecStatus::Pending);
}

TEST_F(Drift, FreeTextAndUnreadableCitationsNeverStopThePass) {
  fact(addr("c1"), "a", addr("d1"));
  fact(addr("d1"), "b");
  substrate.unreadable.insert(addr("c9"));
  // A command analyzer may cite free text; a cited grain may sit in a
  // namespace the caller cannot read.
  const std::string hash = rec("p", {"tool search failed 3 times", addr("c9"), addr("c1")}, RecStatus::Pending);
  // This applied recommendation has no citation that can be compared, so its count is zero and it
  // produces no input.
  state.applied[rec("a", {"free text", addr("c9")}, RecStatus::Applied)];
  auto inputs = detect_premise_drift(substrate, state, 1);
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->empty());
  auto n = withdraw_drifted_open(substrate, state, false, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // Citations that cannot be looked up are not counted as drifted, but they stay in the total,
  // hence 1 of 3.
  EXPECT_EQ(substrate.written[0].fields["because"],
            "1 of 3 cited grains were superseded by a different value or retracted");
  EXPECT_EQ(state.status_index[hash], RecStatus::Withdrawn);
}

TEST_F(Drift, AFailedAuditWriteEndsTheWithdrawal) {
  fact(addr("c1"), "a", addr("d1"));
  const std::string hash = rec("p", {addr("c1")}, RecStatus::Pending);
  substrate.fail_writes = true;
  // The successor d1 was never stored, so c1 has drifted and a withdrawal is due. The failed write
  // must surface as an error and not as a count of zero.
  EXPECT_FALSE(withdraw_drifted_open(substrate, state, true, 1));
  // The status may change only after its audit record is written; otherwise a withdrawal could
  // stand with no record of why.
  EXPECT_EQ(state.status_index[hash], RecStatus::Pending);
}

}  // namespace
}  // namespace kelno::loop
