/*
 * Runs the cold-memory analyzer over a fake memory of facts, tool grains and recall telemetry, and
 * checks which facts it proposes to retire. The fixture fixes the clock and installs an empty
 * telemetry view; a test then adds facts and recall counts, and the rig resolves the parameters
 * and runs the analysis. A fact is reported when it is old enough, recalled no more than the limit
 * and not pinned by a tool definition. The fake memory logs its reads, so a test that runs the
 * analyzer twice and checks reads has to clear the logs in between.
 */
#include "loop/analyzers/cold_grains.hpp"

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

constexpr std::int64_t kColdDay = 86'400'000;
// Day 1000 leaves room to subtract ages without going below zero, and makes a fact created at 0 a
// thousand days old.
constexpr std::int64_t kColdNow = 1000 * kColdDay;

struct ColdGrainsFixture : ::testing::Test {
  AnalyzerRig rig;
  ColdGrains analyzer;

  // The view is present but empty, which means no fact was ever recalled. Leaving it unset would
  // mean no telemetry at all, and then nothing is reported.
  ColdGrainsFixture() {
    rig.now_ms = kColdNow;
    rig.substrate.telemetry_view = TelemetryView{};
  }
  void fact(const std::string& hash, std::int64_t created, core::Json fields = {{"subject", "s"}}) {
    rig.substrate.add(testing::record("fact", hash, "shared", std::move(fields), created));
  }
  // Needs the telemetry view to be set, since the optional is dereferenced unchecked.
  void recalled(const std::string& hash, std::uint64_t count) {
    rig.substrate.telemetry_view->grains.push_back(GrainAccess{hash, count, 0});
  }
};

// The age limit is inclusive: exactly 30 days counts, one millisecond less does not. A fact from
// the future has a negative age and is left out, and a4 is old enough but was recalled once.
TEST_F(ColdGrainsFixture, AgeAndRecallThresholds) {
  fact(address("a1"), kColdNow - 30 * kColdDay);      // exactly 30 days
  fact(address("a2"), kColdNow - 30 * kColdDay + 1);  // a millisecond too young
  fact(address("a3"), kColdNow + kColdDay);           // in the future
  fact(address("a4"), kColdNow - 90 * kColdDay);
  recalled(address("a4"), 1);
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].target, "entity:cold/" + address("a1"));
  EXPECT_EQ(drafts[0].summary.args["age_days"], 30);
  // One recall is still cold once max_recalls allows it.
  EXPECT_THAT(targets(rig.drafts(analyzer, {{"max_recalls", 1}})),
              ElementsAre("entity:cold/" + address("a1"), "entity:cold/" + address("a4")));
}

TEST_F(ColdGrainsFixture, FindingInFull) {
  // Ages are cut down to whole days, so 45 days and 5 ms read as 45. The fact added second comes
  // out first, and its numeric subject is shown as an empty string.
  fact(address("b"), kColdNow - 45 * kColdDay - 5, {{"subject", "old news"}});
  fact(address("a"), kColdNow - 31 * kColdDay, {{"subject", 4}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].summary.render(), "Cold memory: \"\" (31d old) has never been recalled \u2014 retire candidate");
  EXPECT_EQ(core::write_sorted(data_of(drafts[0])), R"({"age_days":31,"hash":")" + address("a") + R"(","subject":""})");
  const auto& d = drafts[1];
  EXPECT_EQ(d.summary.render(), "Cold memory: \"old news\" (45d old) has never been recalled \u2014 retire candidate");
  EXPECT_THAT(d.evidence, ElementsAre(address("b")));
  EXPECT_EQ(d.severity, Severity::Low);
  EXPECT_EQ(d.action_kind, ActionKind::Flag);
}

// All three facts are old and unrecalled. A pin takes a tool grain of kind "definition" whose
// evalset_hash is a string: t1 pins e1, while the call t2 and the number in t3 pin nothing.
TEST_F(ColdGrainsFixture, PinnedEvalSetsAreNeverCold) {
  fact(address("e1"), 0);
  fact(address("e2"), 0);
  fact(address("e3"), 0);
  rig.substrate.add(testing::record("tool", address("t1"), "shared", {{"kind", "definition"}, {"evalset_hash", address("e1")}}));
  rig.substrate.add(testing::record("tool", address("t2"), "shared", {{"kind", "call"}, {"evalset_hash", address("e2")}}));
  rig.substrate.add(testing::record("tool", address("t3"), "shared", {{"kind", "definition"}, {"evalset_hash", 5}}));
  EXPECT_THAT(targets(rig.drafts(analyzer)), ElementsAre("entity:cold/" + address("e2"), "entity:cold/" + address("e3")));
}

TEST_F(ColdGrainsFixture, ReadsAndScope) {
  rig.namespaces = {"a", "b"};
  rig.drafts(analyzer);
  // Telemetry unnarrowed with two namespaces; grains read per namespace.
  EXPECT_THAT(rig.substrate.telemetry_calls, ElementsAre(std::nullopt));
  // Tools are read in both namespaces before any fact.
  EXPECT_THAT(testing::grain_reads(rig.substrate), ElementsAre("tool a", "tool b", "fact a", "fact b"));
  // Without telemetry nothing is read and nothing reported.
  rig.substrate.calls.clear();
  rig.substrate.telemetry_calls.clear();
  rig.substrate.telemetry_view.reset();
  // Old enough to be reported, so the empty result comes from the missing telemetry alone.
  fact(address("x"), 0);
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  EXPECT_TRUE(rig.substrate.calls.empty());
  EXPECT_EQ(rig.substrate.telemetry_calls.size(), 1u);
}

TEST_F(ColdGrainsFixture, ErrorsOfEveryReadPassOn) {
  for (const char* read : {"telemetry", "tool", "fact"}) {
    // Assigning replaces the set, so each pass has exactly one failing read and the reads before
    // it succeed. Telemetry that fails is an error, unlike telemetry that is absent.
    rig.substrate.failing = {{read, "*"}};
    auto r = rig.run(analyzer);
    ASSERT_FALSE(r.has_value()) << read;
    EXPECT_EQ(r.error().to_string(), std::string("LOP-E001 substrate call failed: read ") + read + " failed");
  }
}

}  // namespace
}  // namespace kelno::loop
