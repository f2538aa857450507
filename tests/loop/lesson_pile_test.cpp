/*
 * Checks when live lessons on one subject in one namespace are too many and what the resulting
 * flag says. The fixture adds lesson facts to the rig's substrate, the analyzer groups them into
 * piles, and the tests read the target, the evidence order, the summary and the data of each
 * draft. Most tests lower max_active to 1 so that two lessons already make a draft.
 */
#include "loop/analyzers/lesson_pile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::data_of;
using testing::targets;

struct LessonPileFixture : ::testing::Test {
  AnalyzerRig rig;
  LessonPile analyzer;
  int next = 0;

  // Without a hash the lesson gets the next address in the run c0, c1 and so on, and the returned
  // hash lets a test refer to it. A null subject leaves the field out altogether instead of
  // storing null.
  std::string lesson(std::string ns, core::Json subject, std::int64_t created, std::string hash = "") {
    if (hash.empty()) hash = address("c" + std::to_string(next++));
    core::Json fields = {{"relation", "lesson"}, {"object", "rule"}};
    if (!subject.is_null()) fields["subject"] = std::move(subject);
    rig.substrate.add(testing::record("fact", hash, std::move(ns), std::move(fields), created));
    return hash;
  }
  // Creation times rise with the index, so the order of adding is also oldest first.
  void pile(const std::string& ns, const std::string& subject, int n) {
    for (int i = 0; i < n; ++i) lesson(ns, subject, 1000 + i);
  }
};

// Eight lessons fill the budget of 8 without exceeding it; the ninth gives the draft. It is the
// ninth address handed out, c8, but has the earliest time, so it leads both the evidence and the
// pile.
TEST_F(LessonPileFixture, BudgetIsStrict) {
  pile("shared", "alice", 8);
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  lesson("shared", "alice", 1);  // the oldest, so listed first
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "entity:shared/alice");
  EXPECT_EQ(d.summary.args["count"], 9);
  EXPECT_EQ(d.evidence.size(), 9u);
  EXPECT_EQ(d.evidence.front(), address("c8"));
  EXPECT_EQ(data_of(d)["pile"].size(), 9u);
  EXPECT_EQ(data_of(d)["pile"][0], address("c8"));
  EXPECT_EQ(data_of(d)["max_active"], 8);
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::Flag);
}

TEST_F(LessonPileFixture, MembersCarryTheirVerdicts) {
  const auto applied = lesson("shared", "alice", 5, "3fa9c2e1" + std::string(56, 'a'));
  const auto host = lesson("shared", "alice", 6, "77b0d4a2" + std::string(56, 'b'));
  // Only the first lesson has a recorded verdict; the other shows the wording for a lesson the
  // loop did not apply. The summary shortens each address to 8 characters, while the data keeps it
  // whole.
  rig.verdicts[applied] = "unmeasured";
  auto drafts = rig.drafts(analyzer, {{"max_active", 1}});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["members"], "3fa9c2e1\u2026 (unmeasured), 77b0d4a2\u2026 (not applied by the loop)");
  EXPECT_EQ(drafts[0].summary.render(),
            "2 live lessons on \"alice\" exceed the budget of 1 \u2014 every rule competes for the model's attention; "
            "consolidate or retire: 3fa9c2e1\u2026 (unmeasured), 77b0d4a2\u2026 (not applied by the loop)");
  EXPECT_EQ(core::write_sorted(data_of(drafts[0])["verdicts"]),
            "{\"" + applied + "\":\"unmeasured\",\"" + host + "\":\"not applied by the loop\"}");
}

// Piles sort by namespace, then by subject byte for byte, so "Alice" comes before "alice" and is a
// pile of its own. An empty namespace leaves no slash in the target.
TEST_F(LessonPileFixture, PileKeysAreExactAndOrdered) {
  pile("b", "x", 2);
  pile("a", "y", 2);
  pile("a", "Alice", 2);
  pile("a", "alice", 2);
  pile("", "solo", 2);
  // A numeric or missing subject joins no pile, and the relation "Lesson" with a capital is not a
  // lesson, so pile a/y stays at 2.
  lesson("a", 5, 1);
  lesson("a", nullptr, 1);
  rig.substrate.add(testing::record("fact", address("ee"), "a", {{"relation", "Lesson"}, {"subject", "y"}}));
  auto drafts = rig.drafts(analyzer, {{"max_active", 1}});
  EXPECT_THAT(targets(drafts),
              ElementsAre("entity:solo", "entity:a/Alice", "entity:a/alice", "entity:a/y", "entity:b/x"));
  for (const auto& d : drafts) EXPECT_EQ(d.summary.args["count"], 2) << d.target;
}

// Time decides first, which puts cc in front at 3; the two lessons at 7 then sort by address and
// not by the order they were added.
TEST_F(LessonPileFixture, SameMillisecondOrdersByAddress) {
  lesson("n", "s", 7, address("bb"));
  lesson("n", "s", 7, address("aa"));
  lesson("n", "s", 3, address("cc"));
  auto drafts = rig.drafts(analyzer, {{"max_active", 1}});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_THAT(drafts[0].evidence, ElementsAre(address("cc"), address("aa"), address("bb")));
}

// A budget of -4 is raised to 1, so two lessons exceed it, and both the summary and the data
// report the raised value.
TEST_F(LessonPileFixture, BudgetBelowOneReadsAsOne) {
  pile("n", "s", 2);
  rig.params = {{"max_active", -4}};
  auto drafts = analyzer.analyze(rig.ctx());
  ASSERT_TRUE(drafts.has_value());
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].summary.args["max_active"], 1);
  EXPECT_EQ(data_of((*drafts)[0])["max_active"], 1);
}

// No facts at all is an ordinary empty result, while a failed read has to reach the caller as an
// error.
TEST_F(LessonPileFixture, NoLessonsAndReadError) {
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  rig.fail("fact");
  EXPECT_EQ(rig.run(analyzer).error().to_string(), "LOP-E001 substrate call failed: read fact failed");
}

}  // namespace
}  // namespace kelno::loop
