/*
 * Feeds measured outcomes to OutcomeReview through an AnalyzerRig and compares the drafts that
 * come back. Tests build inputs with outcome(), attach breached_cost() where cost matters, and
 * pass them through review(). A regression yields a revert draft, a cost breach without one yields
 * a flag, and neither yields no draft. Exact JSON strings pin both parts of a draft: summary
 * arguments rounded to four decimals, and data that keeps raw values.
 */
#include "loop/analyzers/outcome_review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::data_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Metric and target are fixed, so a test that depends on the metric overwrites it afterwards.
// Inputs share one recommendation hash unless rec is given, which matters because drafts are
// ordered by that hash.
OutcomeInput outcome(double baseline, double current, double tolerance, bool higher_is_better,
                     std::string rec = address("a")) {
  OutcomeInput o;
  o.rec_hash = std::move(rec);
  o.target_ref = "entity:lessons/search";
  o.metric = "tool_error_recurrence";
  o.baseline = baseline;
  o.current = current;
  o.tolerance = tolerance;
  o.higher_is_better = higher_is_better;
  return o;
}

// 180.123456 is above 1.5 times the baseline of 100, so the numbers agree with the status. The
// status is what decides, though: the flag test drops the baseline and makes the ratio infinite
// and still gets a draft.
CostRead breached_cost() {
  CostRead cost;
  cost.field = "spent_usd_micros";
  cost.max_increase_ratio = 1.5;
  cost.baseline = 100.0;
  cost.current = 180.123456;
  cost.status = "breached";
  return cost;
}

// Builds a new rig for each call, so a test can alter an input and review it again without earlier
// outcomes carrying over.
std::vector<RecDraft> review(std::vector<OutcomeInput> outcomes) {
  AnalyzerRig rig;
  rig.outcomes = std::move(outcomes);
  return rig.drafts(OutcomeReview());
}

TEST(OutcomeReview, RegressionTest) {
  struct Case {
    double baseline, current, tolerance;
    bool higher_is_better;
    bool regressed;
  };
  // With higher_is_better a fall beyond the tolerance regresses; without it a rise does. Going
  // from 10 to 10.5 is a rise of 0.5, which regresses at tolerance 0 and holds at 1. A NaN or
  // infinite tolerance acts like 0 here, so an unusable bound cannot hide a regression.
  const Case cases[] = {
      {0.9, 0.85, 0.05, true, false},  // at the bound, not below it
      {0.9, 0.84, 0.05, true, true},
      {10, 10.5, 0, false, true},
      {10, 10.5, 1, false, false},
      {10, 10.5, -3, false, true},  // a negative tolerance counts as 0
      {10, 10.5, kNaN, false, true},
      {10, 10.5, kInf, false, true},
      {10, kNaN, 0, false, false},  // NaN never regresses
      {kNaN, 1, 0, true, false},
      {5, 5, 0, true, false},
  };
  for (const auto& c : cases) {
    auto drafts = review({outcome(c.baseline, c.current, c.tolerance, c.higher_is_better)});
    EXPECT_EQ(drafts.size(), c.regressed ? 1u : 0u) << c.baseline << " " << c.current << " " << c.tolerance;
  }
}

TEST(OutcomeReview, RevertFindingInFull) {
  auto o = outcome(0.123456, -0.00005, 0.25, false);
  // Replaces the 0.25 passed above, just as current is replaced below. The values under test are
  // tolerance -1 and a move from 0.123456 to 0.5 where lower is better.
  o.tolerance = -1;
  o.best_before = 0.5;
  o.current = 0.5;
  auto drafts = review({o});
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "entity:lessons/search");
  EXPECT_EQ(d.summary.template_id, "outcome.regression");
  // The tolerance is absent because -1 is not above zero, and the run ids are absent because none
  // were set.
  EXPECT_EQ(core::write_sorted(d.summary.args),
            R"({"baseline":0.1235,"best_before":0.5,"current":0.5,"metric":"tool_error_recurrence"})");
  EXPECT_EQ(d.summary.render(), "Applied recommendation regressed: tool_error_recurrence moved 0.1235 \u2192 0.5");
  EXPECT_EQ(core::write_sorted(data_of(d)), R"({"metric":"tool_error_recurrence","revert_of":")" + address("a") + "\"}");
  EXPECT_THAT(d.evidence, ElementsAre(address("a")));
  EXPECT_EQ(d.severity, Severity::High);
  EXPECT_EQ(d.action_kind, ActionKind::Revert);
  EXPECT_EQ(d.confidence, 0.8);

  // Four decimals, halves away from zero; the raw tolerance decides whether
  // it is shown at all.
  auto small = outcome(1, -0.00005, 0.000012345, true);
  small.baseline_run_id = "r1";
  small.current_run_id = "r2";
  drafts = review({small});
  ASSERT_EQ(drafts.size(), 1u);
  // 0.000012345 is above zero, so the tolerance appears even though rounding leaves 0.0.
  EXPECT_EQ(core::write_sorted(drafts[0].summary.args),
            R"({"baseline":1.0,"baseline_run":"r1","current":-0.0001,"current_run":"r2",)"
            R"("metric":"tool_error_recurrence","tolerance":0.0})");
}

TEST(OutcomeReview, TemplateChoice) {
  struct Case {
    std::string metric;
    std::string baseline_kind;
    bool breached;
    std::string template_id;
  };
  // The kind is matched in its exact case, so High_Water gets the plain template. The
  // premise_drift metric overrides both the kind and the breach, yet its draft still carries the
  // cost in summary and data.
  const Case cases[] = {
      {"m", "", false, "outcome.regression"},
      {"m", "", true, "outcome.regression_costlier"},
      {"m", "high_water", false, "outcome.regression_high_water"},
      {"m", "high_water", true, "outcome.regression_high_water_costlier"},
      {"m", "High_Water", false, "outcome.regression"},
      {"premise_drift", "high_water", true, "outcome.premise_drift"},
  };
  for (const auto& c : cases) {
    auto o = outcome(1, 0, 0, true);
    o.metric = c.metric;
    o.baseline_kind = c.baseline_kind;
    if (c.breached) o.cost = breached_cost();
    auto drafts = review({o});
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].summary.template_id, c.template_id);
    EXPECT_EQ(drafts[0].action_kind, ActionKind::Revert);
    EXPECT_EQ(data_of(drafts[0]).contains("cost"), c.breached) << c.template_id;
    EXPECT_EQ(drafts[0].summary.args.contains("cost_field"), c.breached) << c.template_id;
  }
}

TEST(OutcomeReview, CostBreachWithoutRegressionIsAFlag) {
  auto o = outcome(1, 1, 0, true);
  o.baseline_run_id = "r1";
  o.current_run_id = "r2";
  o.cost = breached_cost();
  // The missing baseline shows up differently in the two parts: null in the summary, no key at all
  // in the data. The infinite ratio, which JSON cannot express as a number, becomes null in both.
  o.cost->baseline.reset();
  o.cost->max_increase_ratio = kInf;
  auto drafts = review({o});
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.summary.template_id, "outcome.held_costlier");
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::Flag);
  EXPECT_EQ(core::write_sorted(d.summary.args),
            R"({"baseline":1.0,"baseline_run":"r1","cost_baseline":null,"cost_current":180.1235,)"
            R"("cost_field":"spent_usd_micros","cost_ratio":null,"current":1.0,"current_run":"r2",)"
            R"("metric":"tool_error_recurrence"})");
  EXPECT_EQ(core::write_sorted(data_of(d)),
            R"({"cost":{"current":180.123456,"field":"spent_usd_micros","max_increase_ratio":null,)"
            R"("status":"breached"},"cost_of":")" + address("a") + R"(","metric":"tool_error_recurrence"})");
  // Any other status, even in another case, is no breach.
  o.cost->status = "Breached";
  EXPECT_TRUE(review({o}).empty());
  o.cost->status = "within";
  EXPECT_TRUE(review({o}).empty());
}

TEST(OutcomeReview, OrderedByRecommendationThenInputOrder) {
  auto b = outcome(1, 0, 0, true, address("b"));
  auto a1 = outcome(1, 0, 0, true, address("a"));
  a1.metric = "first";
  auto a2 = outcome(1, 0, 0, true, address("a"));
  a2.metric = "second";
  // b goes in first but comes out last. a1 and a2 share a hash, so only an ordering that keeps
  // ties in input order puts first before second.
  auto drafts = review({b, a1, a2});
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].summary.args["metric"], "first");
  EXPECT_EQ(drafts[1].summary.args["metric"], "second");
  EXPECT_THAT(drafts[2].evidence, ElementsAre(address("b")));
  EXPECT_TRUE(review({}).empty());
}

}  // namespace
}  // namespace kelno::loop
