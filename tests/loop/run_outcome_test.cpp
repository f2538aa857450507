/*
 * Feeds run-outcome observations for one or two plans through the RunOutcome analyzer and checks
 * the drafts that come back. A plan can give up to three findings, for failure share, cost and
 * context folds, each with its own target prefix. The fixture's helpers add the records to the
 * rig's substrate, and rig.drafts then runs the analyzer over whatever is stored there, with
 * optional parameter overrides. Stored records pile up within a test, so tests that try several
 * cases clear the grains between them.
 */
#include "loop/analyzers/run_outcome.hpp"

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

// Summaries show the first 12 characters of the plan hash. The short input "bbbb" comes out as
// bbbb00000000 there, so address fills it up with zeros.
const std::string kPlanA = address("aaaa1111bbbb2222");
const std::string kPlanB = address("bbbb");

// GoogleTest builds a new fixture for each test, so the substrate and the counter start fresh
// every time.
struct RunOutcomeFixture : ::testing::Test {
  AnalyzerRig rig;
  RunOutcome analyzer;
  int next = 0;

  // Adds one outcome record and returns its hash for evidence checks. The run id and the hash
  // share one number: the first call makes "r0" and address("e0"), and only then does the counter
  // move. Clearing the grains does not reset it, so hashes stay distinct within a test.
  std::string run(const std::string& plan, core::Json fields, std::string ns = "agent:harness") {
    const std::string run_id = "r" + std::to_string(next);
    const std::string hash = address("e" + std::to_string(next++));
    core::Json all = {{"observation_kind", "run_outcome"}, {"plan_hash", plan}, {"run_id", run_id}};
    // The caller's fields are merged last and so replace the preset ones, which is how a test can
    // turn the record into another observation_kind.
    all.update(fields);
    rig.substrate.add(testing::record("observation", hash, std::move(ns), std::move(all)));
    return hash;
  }
  void outcomes(const std::string& plan, std::initializer_list<const char*> labels) {
    for (const char* label : labels) run(plan, {{"object", label}});
  }
};

TEST_F(RunOutcomeFixture, FailureShareUnderDefaults) {
  struct Case {
    std::initializer_list<const char*> labels;
    std::optional<std::int64_t> rate;
  };
  // The defaults need 3 runs and a failure ratio of 0.5. Two failures in three runs give 0.667,
  // shown as 67; one in four gives 0.25 and no draft. The last row shows that stalled and
  // budget_exhausted count as failures too.
  const Case cases[] = {
      {{"completed", "failed", "failed"}, 67},
      {{"failed", "failed"}, std::nullopt},  // too few runs
      {{"completed", "canceled", "canceled", "failed"}, std::nullopt},  // canceled is no failure: 0.25
      {{"stalled", "budget_exhausted", "completed"}, 67},
  };
  for (const auto& c : cases) {
    // Without this the runs of the earlier cases would still belong to the same plan and change
    // its share.
    rig.substrate.grains.clear();
    outcomes(kPlanA, c.labels);
    auto drafts = rig.drafts(analyzer);
    // These runs carry neither spend nor folds, so the failure finding is the only draft that can
    // appear.
    ASSERT_EQ(drafts.size(), c.rate ? 1u : 0u);
    if (c.rate) {
      EXPECT_EQ(drafts[0].summary.args["rate"], *c.rate);
    }
  }
}

TEST_F(RunOutcomeFixture, FailureFindingInFull) {
  const auto e0 = run(kPlanA, {{"object", "completed"}});
  const auto e1 = run(kPlanA, {{"object", "failed"}, {"outcome_detail", "tool crashed"}});
  const auto e2 = run(kPlanA, {{"object", "stalled"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "host:workflow/" + kPlanA);
  // The last failing run read gives the error: here its label.
  EXPECT_EQ(d.summary.render(), "Workflow aaaa1111bbbb failed 2/3 recent runs (67%): stalled");
  EXPECT_EQ(core::write_sorted(data_of(d)), R"({"failed":2,"plan_hash":")" + kPlanA + R"(","runs":3})");
  // The evidence lists every run counted, the completed one included, and not just the failures.
  EXPECT_THAT(d.evidence, ElementsAre(e0, e1, e2));
  EXPECT_EQ(d.severity, Severity::High);
  EXPECT_EQ(d.action_kind, ActionKind::Flag);
  // The harness namespace is read directly, whatever the configured scope.
  EXPECT_THAT(testing::grain_reads(rig.substrate), ElementsAre("observation agent:harness"));
}

// The last failing run decides the error text. The second run's detail is present but empty, and
// it still wins over the label "failed" and over the older "first". The third run completed, so
// its detail is not considered.
TEST_F(RunOutcomeFixture, LastErrorPrefersTheDetailEvenWhenEmpty) {
  run(kPlanA, {{"object", "failed"}, {"outcome_detail", "first"}});
  run(kPlanA, {{"object", "failed"}, {"outcome_detail", ""}});
  run(kPlanA, {{"object", "completed"}, {"outcome_detail", "ignored"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["last_error"], "");
  // A missing or odd label is a failure under the empty label.
  rig.substrate.grains.clear();
  // A numeric label and a missing one both count as failures. The third run has a detail that is
  // no string, so the error falls back to its label, "failed".
  run(kPlanA, {{"object", 3}});
  run(kPlanA, core::Json::object());
  run(kPlanA, {{"object", "failed"}, {"outcome_detail", 7}});
  drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["failed"], 3);
  EXPECT_EQ(drafts[0].summary.args["last_error"], "failed");
}

// The ratio test is inclusive: 0 failures in 3 runs give 0, which meets a minimum of 0. With no
// failing run to quote, last_error is empty.
TEST_F(RunOutcomeFixture, ZeroRatioFlagsEveryPlanWithEnoughRuns) {
  outcomes(kPlanA, {"completed", "completed", "completed"});
  auto drafts = rig.drafts(analyzer, {{"min_failure_ratio", 0}});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["rate"], 0);
  EXPECT_EQ(drafts[0].summary.args["last_error"], "");
}

// The four amounts add up to 12,345,678 micro-USD, above the default minimum of 5,000,000. The
// summary shows $12.35, and a quarter of the sum, about 3.086, as $3.09.
TEST_F(RunOutcomeFixture, CostFinding) {
  for (std::int64_t spend : {3'000'000, 3'000'000, 3'000'000, 3'345'678})
    run(kPlanA, {{"object", "completed"}, {"spent_usd_micros", spend}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].target, "host:workflow-cost/" + kPlanA);
  EXPECT_EQ(drafts[0].summary.render(), "Workflow aaaa1111bbbb spent $12.35 across 4 runs (avg $3.09/run)");
  // The data keeps the exact micro-USD sum; only the summary is rounded.
  EXPECT_EQ(core::write_sorted(data_of(drafts[0])), R"({"plan_hash":")" + kPlanA + R"(","usd_micros":12345678})");
  EXPECT_EQ(drafts[0].severity, Severity::Medium);
  // A zero budget turns the cost finding off.
  EXPECT_TRUE(rig.drafts(analyzer, {{"min_usd_micros", 0}}).empty());
}

TEST_F(RunOutcomeFixture, AmountsRoundHalfAwayFromZero) {
  // 5 005 000 micro-USD is $5.005 exactly: two decimals give 5.01; over two
  // runs the average $2.5025 gives 2.50.
  run(kPlanA, {{"object", "completed"}, {"spent_usd_micros", 5'000'000}});
  // A double nearest to 5.005 lies slightly below it and could print as 5.00, so the expected 5.01
  // depends on rounding the exact amount. Two runs are enough for this finding, although the
  // failure finding waits for min_runs, 3 by default.
  run(kPlanA, {{"object", "completed"}, {"spent_usd_micros", 5'000}, {"folds", 1}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["usd"], "5.01");
  EXPECT_EQ(drafts[0].summary.args["avg_usd"], "2.50");
}

TEST_F(RunOutcomeFixture, ContextPressure) {
  struct Case {
    std::int64_t folds;
    std::int64_t per_run;
    std::optional<std::string> avg;
  };
  // Each case has three runs, and the folds are divided by all three. 3 folds average 1.0 and meet
  // a minimum of 1, while 2 folds fall short. 7 folds average 2.33, shown as 2.3, and meet 2; 6
  // folds average 2 and miss 3.
  const Case cases[] = {{3, 1, "1.0"}, {2, 1, std::nullopt}, {0, 1, std::nullopt}, {7, 2, "2.3"}, {6, 3, std::nullopt}};
  for (const auto& c : cases) {
    rig.substrate.grains.clear();
    run(kPlanA, {{"object", "completed"}, {"folds", c.folds}});
    // A fractional fold count adds nothing to the sum, yet the run still counts, as does the next
    // one without the field: the data below shows c.folds over 3 runs.
    run(kPlanA, {{"object", "completed"}, {"folds", 0.5}});
    run(kPlanA, {{"object", "completed"}});
    auto drafts = rig.drafts(analyzer, {{"min_folds_per_run", c.per_run}});
    ASSERT_EQ(drafts.size(), c.avg ? 1u : 0u) << c.folds;
    if (!c.avg) continue;
    EXPECT_EQ(drafts[0].target, "host:workflow-context/" + kPlanA);
    EXPECT_EQ(drafts[0].summary.args["avg_folds"], *c.avg);
    EXPECT_EQ(core::write_sorted(data_of(drafts[0])),
              R"({"folds":)" + std::to_string(c.folds) + R"(,"plan_hash":")" + kPlanA + R"(","runs":3})");
  }
}

TEST_F(RunOutcomeFixture, AllThreeInOrderThenPlansInOrder) {
  // Plan B crosses all three defaults at once: 3 failures in 3 runs, 6,000,000 micro-USD spent and
  // an average of 1 fold per run.
  for (int i = 0; i < 3; ++i) run(kPlanB, {{"object", "failed"}, {"spent_usd_micros", 2'000'000}, {"folds", 1}});
  run(kPlanA, {{"object", "failed"}});
  run(kPlanA, {{"object", "failed"}});
  run(kPlanA, {{"object", "failed"}});
  auto drafts = rig.drafts(analyzer);
  // Plan A comes first although its runs were added last, so plans are ordered by hash and not by
  // arrival. Within a plan the order is failure, cost, context.
  EXPECT_THAT(targets(drafts), ElementsAre("host:workflow/" + kPlanA, "host:workflow/" + kPlanB,
                                           "host:workflow-cost/" + kPlanB, "host:workflow-context/" + kPlanB));
  // The three findings of a plan cite the same runs, so their evidence lists must be equal.
  EXPECT_EQ(drafts[1].evidence, drafts[2].evidence);
  EXPECT_EQ(drafts[1].evidence, drafts[3].evidence);
  EXPECT_EQ(drafts[3].summary.render(),
            "Workflow bbbb00000000 summarized its own transcript 3 time(s) across 3 runs (avg 1.0/run) \u2014 its "
            "nodes are outgrowing the model's window");
}

TEST_F(RunOutcomeFixture, OnlyHarnessRunRecordsCount) {
  // Two valid failures leave the plan one short of min_runs. Each record added after them breaks
  // one condition, so if a single one for plan A were counted, a finding would appear.
  outcomes(kPlanA, {"failed", "failed"});
  run(kPlanA, {{"object", "failed"}}, "shared");
  run(kPlanA, {{"object", "failed"}, {"observation_kind", "note"}});
  rig.substrate.add(testing::record("observation", address("ff"), "agent:harness",
                                   {{"observation_kind", "run_outcome"}, {"plan_hash", 5}, {"object", "failed"},
                                    {"run_id", "r"}}));
  // An outcome naming no run is a host's observation, not the machinery's.
  rig.substrate.add(testing::record("observation", address("fe"), "agent:harness",
                                   {{"observation_kind", "run_outcome"}, {"plan_hash", kPlanA}, {"object", "failed"}}));
  // Configuring the shared namespace must not bring in the outcome stored there.
  rig.namespaces = {"shared"};
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  // One more proper outcome makes three and yields the finding, which shows that the empty result
  // above came from the count and not from some other refusal.
  outcomes(kPlanA, {"failed"});
  EXPECT_EQ(rig.drafts(analyzer).size(), 1u);
}

// Three failures would give a finding if they could be read. The analyzer turns the read error
// into a successful empty result, so the test looks at the result itself through rig.run.
TEST_F(RunOutcomeFixture, AFailedReadIsNoFinding) {
  outcomes(kPlanA, {"failed", "failed", "failed"});
  rig.fail("observation", "agent:harness");
  auto r = rig.run(analyzer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kelno::loop
