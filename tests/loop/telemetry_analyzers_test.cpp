// The analyzers that read recall telemetry rather than grains: coverage gap
// (per-question rows) and budget pressure (the assembly counters).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"
#include "loop/analyzers/budget_pressure.hpp"
#include "loop/analyzers/coverage_gap.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::AnalyzerRig;
using testing::data_of;
using testing::targets;

// Fields not set here keep their defaults. The text is the sample that a finding quotes and builds
// its target from.
QueryUsage question(std::string text, std::uint64_t runs, std::uint64_t empty) {
  QueryUsage q;
  q.sample = std::move(text);
  q.run_count = runs;
  q.empty_count = empty;
  return q;
}

// With no overrides a question is flagged from 3 runs and an empty ratio of 0.8, and both must
// hold: 4 empty of 5 passes, 3 of 5 is only 0.6, and 2 of 2 fails on the run count although its
// ratio is 1.
TEST(CoverageGap, RunAndEmptyThresholds) {
  struct Case {
    std::uint64_t runs;
    std::uint64_t empty;
    core::Json overrides;
    // A whole percent, rounded to nearest: 2 empty of 3 runs is 66.7 and is reported as 67.
    std::optional<std::int64_t> empty_rate;  // none: not flagged
  };
  const Case cases[] = {
      {3, 3, core::Json::object(), 100},
      {5, 4, core::Json::object(), 80},  // ratio exactly at the bound
      {5, 3, core::Json::object(), std::nullopt},
      {2, 2, core::Json::object(), std::nullopt},  // too few runs
      {1, 1, {{"min_runs", 1}}, 100},
      {4, 0, {{"min_empty_ratio", 0}}, 0},  // a zero floor flags every recurring question
      {3, 2, {{"min_empty_ratio", 0.5}}, 67},
      {8, 1, {{"min_empty_ratio", 0.1}}, 13},  // 12.5 rounds away from zero
  };
  for (const auto& c : cases) {
    // A new rig for each case, so the row of the previous case cannot add a second draft.
    AnalyzerRig rig;
    // The view is an optional that starts out empty; it has to hold a value before its rows are
    // reached through the arrow.
    rig.substrate.telemetry_view = TelemetryView{};
    rig.substrate.telemetry_view->queries.push_back(question("where is x", c.runs, c.empty));
    auto drafts = rig.drafts(CoverageGap(), c.overrides);
    // Must stop the test on a wrong count, since drafts[0] does not exist when nothing was
    // flagged.
    ASSERT_EQ(drafts.size(), c.empty_rate ? 1u : 0u) << c.runs << "/" << c.empty;
    if (c.empty_rate) {
      EXPECT_EQ(drafts[0].summary.args["empty_rate"], *c.empty_rate) << c.runs << "/" << c.empty;
    }
  }
}

TEST(CoverageGap, MinRunsBelowOneBehavesAsOne) {
  // The manifest refuses 0, so the floor is seen only by a context built
  // without resolution.
  AnalyzerRig rig;
  rig.substrate.telemetry_view = TelemetryView{};
  rig.substrate.telemetry_view->queries.push_back(question("q", 1, 1));
  // A row with no runs has the ratio 0/0. If the floor of 0 were taken literally this row would
  // reach that division; with the floor acting as 1 it is dropped first.
  rig.substrate.telemetry_view->queries.push_back(question("never", 0, 0));
  rig.params = {{"min_runs", 0}, {"min_empty_ratio", 1.0}};
  // Calls the analyzer directly with the rig's own context, so the zero set in params reaches it
  // unchanged.
  auto drafts = CoverageGap().analyze(rig.ctx());
  ASSERT_TRUE(drafts.has_value());
  EXPECT_THAT(targets(*drafts), ElementsAre("entity:coverage/q"));
}

TEST(CoverageGap, FindingInFullAndOrder) {
  AnalyzerRig rig;
  rig.namespaces = {"team"};
  rig.substrate.telemetry_view = TelemetryView{};
  auto& rows = rig.substrate.telemetry_view->queries;
  rows.push_back(question("b \"quoted\"", 3, 3));
  rows.push_back(question("a", 4, 4));
  // Rows with equal text are not merged: both "a" rows give a draft with the same target. The
  // second draft is this one, with 5 of 6 empty, which is 83.3 and renders as 83%.
  rows.push_back(question("a", 6, 5));
  auto drafts = rig.drafts(CoverageGap());
  EXPECT_THAT(targets(drafts), ElementsAre("entity:coverage/a", "entity:coverage/a", "entity:coverage/b \"quoted\""));
  EXPECT_EQ(drafts[1].summary.render(), "Recurring question with no matching memory: \"a\" asked 6\u00d7 (83% empty)");
  // Sorted writing fixes the key order, so the comparison does not depend on the order in which
  // the analyzer fills the object.
  EXPECT_EQ(core::write_sorted(data_of(drafts[1])), R"({"empty_count":5,"query":"a","run_count":6})");
  EXPECT_TRUE(drafts[1].evidence.empty());
  EXPECT_EQ(drafts[1].severity, Severity::Medium);
  EXPECT_EQ(drafts[1].action_kind, ActionKind::Flag);
  // One configured namespace narrows the telemetry read.
  EXPECT_THAT(rig.substrate.telemetry_calls, ElementsAre("team"));
}

TEST(TelemetryAnalyzers, NoTelemetryIsNoFindingAndErrorsPassOn) {
  AnalyzerRig rig;
  rig.namespaces = {"a", "b"};
  // The rig still has no telemetry view here. Both analyzers must take that as a successful read
  // with nothing to report, not as an error.
  EXPECT_TRUE(rig.drafts(CoverageGap()).empty());
  EXPECT_TRUE(rig.drafts(BudgetPressure()).empty());
  // Several namespaces: the read is not narrowed.
  EXPECT_THAT(rig.substrate.telemetry_calls, ElementsAre(std::nullopt, std::nullopt));
  // A view that is present but holds no rows and no samples is a separate case from a missing one,
  // and is just as quiet.
  rig.substrate.telemetry_view = TelemetryView{};
  EXPECT_TRUE(rig.drafts(CoverageGap()).empty());
  EXPECT_TRUE(rig.drafts(BudgetPressure(), {{"min_samples", 1}, {"min_overflow_ratio", 0}}).empty());
  rig.fail("telemetry");
  EXPECT_EQ(rig.run(CoverageGap()).error().to_string(), "LOP-E001 substrate call failed: read telemetry failed");
  EXPECT_EQ(rig.run(BudgetPressure()).error().to_string(), "LOP-E001 substrate call failed: read telemetry failed");
}

TEST(BudgetPressure, SampleAndOverflowThresholds) {
  struct Case {
    std::uint64_t samples;
    std::uint64_t overflows;
    core::Json overrides;
    std::optional<std::int64_t> rate;
  };
  // The default floors are 20 samples and a ratio of 0.5. 19 overflows of 19 fail on the sample
  // count alone, 19 of 40 is 0.475 and fails on the ratio, and 3 of 8 is 37.5, reported as 38.
  const Case cases[] = {
      {20, 10, core::Json::object(), 50},  // both bounds inclusive
      {19, 19, core::Json::object(), std::nullopt},
      {40, 19, core::Json::object(), std::nullopt},
      {8, 3, {{"min_samples", 1}, {"min_overflow_ratio", 0.3}}, 38},
      {5, 0, {{"min_samples", 1}, {"min_overflow_ratio", 0}}, 0},
  };
  for (const auto& c : cases) {
    AnalyzerRig rig;
    rig.substrate.telemetry_view = TelemetryView{};
    rig.substrate.telemetry_view->budget_samples = c.samples;
    rig.substrate.telemetry_view->budget_overflows = c.overflows;
    auto drafts = rig.drafts(BudgetPressure(), c.overrides);
    ASSERT_EQ(drafts.size(), c.rate ? 1u : 0u) << c.samples << "/" << c.overflows;
    if (!c.rate) continue;
    const auto& d = drafts[0];
    EXPECT_EQ(d.target, "entity:budget/assembly");
    EXPECT_EQ(d.summary.args["overflow_rate"], *c.rate);
    EXPECT_EQ(core::write_sorted(data_of(d)), "{\"overflow_count\":" + std::to_string(c.overflows) +
                                                  ",\"sample_count\":" + std::to_string(c.samples) + "}");
  }
}

TEST(BudgetPressure, RendersAndRepeatsUnchanged) {
  AnalyzerRig rig;
  rig.substrate.telemetry_view = TelemetryView{};
  rig.substrate.telemetry_view->budget_samples = 20;
  rig.substrate.telemetry_view->budget_overflows = 15;
  auto first = rig.drafts(BudgetPressure());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].summary.render(),
            "Assembly budget overflowed on 75% of 20 recalls \u2014 raise the budget or curate memory");
  // A second run over the same telemetry must give equal drafts, so no state may carry over
  // between runs.
  EXPECT_EQ(rig.drafts(BudgetPressure()), first);
  // Zero samples never make a finding, whatever the floors (a context
  // without resolution may carry a zero floor).
  rig.substrate.telemetry_view->budget_samples = 0;
  rig.params = {{"min_samples", 0}, {"min_overflow_ratio", 0.0}};
  // The 15 overflows set earlier are still in the view, so a rate computed here would divide by
  // zero. The sample count has to be checked before the ratio.
  EXPECT_TRUE(BudgetPressure().analyze(rig.ctx())->empty());
}

}  // namespace
}  // namespace kelno::loop
