/*
 * Checks how competing heads of one entity become a merge draft in which the smallest address
 * survives and the others are superseded into it. Each test loads head_groups into the rig's
 * substrate, runs the analyzer through the rig and looks at the drafts, or at heads_calls to see
 * what was read.
 */
#include "loop/analyzers/fork_surfacing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "loop/analyzer_rig.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::cal_text;
using testing::targets;

// A new fixture is built for each test, so head groups and logged calls do not carry over.
struct ForkFixture : ::testing::Test {
  AnalyzerRig rig;
  ForkSurfacing analyzer;
  ForkFixture() { rig.substrate.caps.forks = true; }
};

// The heads go in as c, a, b, so the sorted evidence and the choice of a as the survivor can't
// come from input order.
TEST_F(ForkFixture, ThreeHeadsMergeIntoTheSmallest) {
  rig.substrate.head_groups = {{"alice/city", {address("c"), address("a"), address("b")}}};
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "entity:alice/city");
  EXPECT_EQ(d.summary.render(), "Entity \"alice/city\" has 3 competing heads");
  EXPECT_THAT(d.evidence, ElementsAre(address("a"), address("b"), address("c")));
  EXPECT_EQ(cal_text(d), "SUPERSEDE " + address("b") + " WITH state {\"merge_into\":\"" + address("a") + "\"}\n" +
                           "SUPERSEDE " + address("c") + " WITH state {\"merge_into\":\"" + address("a") + "\"}");
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::MergeHeads);
}

// Addresses run from 169 down to 100. Evidence keeps the 64 smallest, 100 to 163, while the
// proposal supersedes all 69 losers, one per line, which makes 68 newlines.
TEST_F(ForkFixture, SeventyHeadsCapEvidenceButNotTheProposal) {
  std::vector<std::string> heads;
  for (int i = 69; i >= 0; --i) heads.push_back(address(std::to_string(100 + i)));
  rig.substrate.head_groups = {{"e/r", heads}};
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].evidence.size(), 64u);
  EXPECT_EQ(drafts[0].evidence.front(), address("100"));
  EXPECT_EQ(drafts[0].evidence.back(), address("163"));
  const auto cal = cal_text(drafts[0]);
  EXPECT_EQ(std::count(cal.begin(), cal.end(), '\n'), 68);
  EXPECT_EQ(drafts[0].summary.args["count"], 70);
}

// A group with one head has nothing to merge and gives no draft. The single logged call shows that
// the configured namespace is passed to the read.
TEST_F(ForkFixture, GroupsInEntityOrderAndSingleHeadsSkipped) {
  rig.namespaces = {"team"};
  rig.substrate.head_groups = {{"b/p", {address("2"), address("1")}},
                               {"lonely/p", {address("3")}},
                               {"a/p", {address("5"), address("4")}}};
  auto drafts = rig.drafts(analyzer);
  EXPECT_THAT(targets(drafts), ElementsAre("entity:a/p", "entity:b/p"));
  EXPECT_THAT(rig.substrate.heads_calls, ElementsAre("team"));
}

// The capability is checked before the read, hence the empty call log even though a fork is
// present.
TEST_F(ForkFixture, WithoutForksNothingIsReadAndErrorsPassOn) {
  rig.substrate.caps.forks = false;
  rig.substrate.head_groups = {{"a/p", {address("1"), address("2")}}};
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  EXPECT_TRUE(rig.substrate.heads_calls.empty());
  rig.substrate.caps.forks = true;
  rig.fail("heads");
  EXPECT_EQ(rig.run(analyzer).error().to_string(), "LOP-E001 substrate call failed: read heads failed");
}

}  // namespace
}  // namespace kelno::loop
