// Outcome measurement at checkpoints: due rules, baselines, tolerance,
// cost and the recorded outcomes.
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "leg_substrate.hpp"
#include "loop/engine/outcomes/measure_outcomes.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// Apply time in milliseconds, shared by each record that applied() makes; grains are placed before
// or after it with small offsets.
constexpr std::int64_t kApplied = 1'000'000;
const std::string kSet = addr("e5");

// Tests put records in state and grains in substrate, then call measure() with a chosen clock.
// state carries over between calls within a test, which is what lets a test show that a checkpoint
// is not measured again.
class Measure : public ::testing::Test {
 protected:
  testing::LegSubstrate substrate;
  LoopPersisted state;
  Policy policy;
  // Feeds both the run_id and the grain address, so the first run() of a test is "r1", the second
  // "r2", and expectations can name them.
  int runs = 0;
  std::vector<OutcomeInput> last_inputs;  // what the last measure() handed on for review

  std::string applied(MetricSnapshot metric, RecStatus status = RecStatus::Applied) {
    // The number of records already applied goes into the address, so repeated calls give distinct
    // recommendations.
    const std::string hash = addr("7ec" + std::to_string(state.applied.size()));
    // The status and the applied record must be entered under the same hash, since measuring
    // depends on both.
    state.status_index[hash] = status;
    state.applied[hash].applied_at_ms = kApplied;
    state.applied[hash].target_ref = "entity:x";
    state.applied[hash].metric = std::move(metric);
    return hash;
  }
  void run(std::int64_t at, std::uint64_t passed, std::uint64_t failed, Json extra = Json::object()) {
    // The caller's extra fields are the starting point and the three standard ones are set on top,
    // so extra cannot change run_id, passed or failed.
    Json object = std::move(extra);
    object["run_id"] = "r" + std::to_string(++runs);
    object["passed"] = passed;
    object["failed"] = failed;
    // A run is stored as a fact about the evalset, its results packed as JSON text in the object
    // field. A test that changes a result must parse and rewrite that string.
    substrate.add(grain(addr("a5" + std::to_string(runs)), "fact", "agent:harness", at,
                        {{"subject", "evalset:" + kSet}, {"relation", "mg:eval_run"},
                         {"object", core::write_sorted(object)}}));
  }
  static MetricSnapshot evalset_metric(std::string field, bool higher, double baseline) {
    MetricSnapshot m;
    // The metric name carries the evalset's hash and the field to read from a run, for instance
    // "passed" or "score".
    m.metric = "evalset:" + kSet + ":" + field;
    m.higher_is_better = higher;
    m.baseline = baseline;
    return m;
  }
  // Returns each outcome recorded so far, not just those of this call. Sizes therefore accumulate,
  // and a second call that measures nothing new still returns the first result.
  std::vector<OutcomeResult> measure(std::int64_t now) {
    auto inputs = measure_outcomes(substrate, state, policy, now);
    EXPECT_TRUE(inputs) << (inputs ? "" : inputs.error().to_string());
    // Kept apart from the return value because inputs hold just what this call handed on; after a
    // failed call the previous inputs remain.
    if (inputs) last_inputs = *inputs;
    std::vector<OutcomeResult> all;
    for (const auto& [h, list] : state.outcomes) all.insert(all.end(), list.begin(), list.end());
    return all;
  }
};

TEST_F(Measure, MillisecondCheckpointsFallDueOnceAtTheirAge) {
  MetricSnapshot m;
  m.metric = "tool_error_recurrence";
  m.subject = "fetch";
  m.review_after_ms = 86'400'000;
  const std::string hash = applied(m);
  substrate.add(grain(addr("70"), "tool", "ns", kApplied + 5, {{"tool_name", "fetch"}, {"is_error", true}}));
  substrate.add(grain(addr("71"), "tool", "ns", kApplied + 6, {{"tool_name", "fetch"}, {"is_error", "true"}}));
  substrate.add(grain(addr("72"), "tool", "ns", kApplied - 1, {{"tool_name", "fetch"}, {"is_error", true}}));

  // One millisecond short of the review age nothing is due; the next call, exactly at that age,
  // measures.
  EXPECT_TRUE(measure(kApplied + 86'399'999).empty());
  auto once = measure(kApplied + 86'400'000);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].current, 1.0);  // only the boolean error after the apply
  EXPECT_EQ(once[0].verdict, "regressed");
  EXPECT_EQ(once[0].baseline_kind, "snapshot");
  EXPECT_EQ(once[0].horizon_ms, 86'400'000);
  EXPECT_FALSE(once[0].checkpoint);
  EXPECT_EQ(state.measured[hash].size(), 1u);
  EXPECT_EQ(measure(kApplied + 99'000'000).size(), 1u);  // never measured twice
}

TEST_F(Measure, OnlyAppliedRecommendationsAreMeasured) {
  MetricSnapshot m;
  m.metric = "tool_error_recurrence";
  m.subject = "fetch";
  // Both records are present in state.applied; what sets them apart from a measurable one is their
  // entry in status_index.
  applied(m, RecStatus::RolledBack);
  applied(m, RecStatus::Withdrawn);
  EXPECT_TRUE(measure(kApplied + 1).empty());
}

TEST_F(Measure, RunAndGrainCheckpoints) {
  MetricSnapshot m = evalset_metric("passed", true, 5);
  // The same checkpoint is listed twice on purpose: it must yield one outcome.
  m.checkpoints = {Checkpoint::after_runs(2), Checkpoint::after_runs(2), Checkpoint::after_grains(1)};
  applied(m);
  MetricSnapshot tools;
  tools.metric = "tool_error_recurrence";
  tools.subject = "fetch";
  // Runs belong to an evalset, so a run checkpoint on a tool metric does not fall due even after
  // two runs.
  tools.checkpoints = {Checkpoint::after_runs(1)};
  applied(tools);

  run(kApplied + 10, 6, 0);  // the harness's own grains are not new activity
  substrate.add(grain(addr("f0"), "fact", "ns", kApplied + 11, {{"subject", "s"}}));
  auto first = measure(kApplied + 20);
  ASSERT_EQ(first.size(), 1u);  // one new grain; one run is not two
  EXPECT_EQ(first[0].checkpoint, Checkpoint::after_grains(1));
  // A checkpoint counted in grains or runs has no age, so its horizon is 0 and the checkpoint
  // member says what fell due.
  EXPECT_EQ(first[0].horizon_ms, 0);
  EXPECT_EQ(first[0].current_run_id, "r1");

  // The second run after the apply completes after_runs(2). The result is appended behind the
  // earlier one, hence index 1.
  run(kApplied + 30, 7, 0);
  auto second = measure(kApplied + 40);
  ASSERT_EQ(second.size(), 2u);  // the repeated checkpoint once; never for a tool metric
  EXPECT_EQ(second[1].checkpoint, Checkpoint::after_runs(2));
  EXPECT_EQ(core::write_sorted(second[1].to_json()).find("\"checkpoint\":{\"after_runs\":2}") != std::string::npos,
            true);
}

TEST_F(Measure, EvalsetBaselinesAndTolerance) {
  policy.outcome_evalset = OutcomeEvalset{};
  policy.outcome_evalset->hash = kSet;
  policy.outcome_evalset->baseline = BaselineKind::HighWater;
  run(kApplied - 30, 40, 10);  // 0.8
  run(kApplied - 20, 45, 5);   // 0.9, the best before
  run(kApplied - 10, 45, 5);   // equal best: the earlier stays
  run(kApplied + 10, 42, 8);   // 0.84
  MetricSnapshot m = evalset_metric("pass_rate", true, 0.5);
  // run() writes no pass_rate, so it is added to each stored run here. Each has 50 cases, which
  // gives 40/50 = 0.8, 45/50 = 0.9 twice and 42/50 = 0.84.
  for (auto& r : substrate.grains) {
    auto object = core::Json::parse(r.fields["object"].get<std::string>());
    object["pass_rate"] = object["passed"].get<double>() / 50.0;
    r.fields["object"] = core::write_sorted(object);
  }
  m.review_after_ms = 0;
  applied(m);
  // The second member of MinEffect is in percentage points: 5 points on a rate are 0.05. The
  // high-water run replaces the snapshot's own 0.5 as baseline.
  policy.outcome_evalset->min_effect = MinEffect{std::nullopt, 5.0};
  auto results = measure(kApplied + 20);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].baseline, 0.9);
  EXPECT_EQ(results[0].baseline_kind, "high_water");
  EXPECT_EQ(results[0].baseline_run_id, "r2");
  EXPECT_EQ(results[0].best_before, 0.9);
  EXPECT_DOUBLE_EQ(results[0].tolerance, 0.05);
  EXPECT_EQ(results[0].verdict, "regressed");  // 0.84 < 0.9 - 0.05
}

TEST_F(Measure, ToleranceCases) {
  // The 50 is the case count of the baseline run. The snapshot read below has none, so its
  // tolerance falls back on the metric's n.
  BaselineRead from_run{0.0, "newest_before_apply", "r1", std::nullopt, 50, std::nullopt};
  BaselineRead snapshot{0.0, "snapshot", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  policy.outcome_evalset = OutcomeEvalset{};
  policy.outcome_evalset->hash = kSet;
  MetricSnapshot m = evalset_metric("error_rate", false, 0);
  m.n = 20;
  EXPECT_EQ(tolerance_for(policy, m, from_run), 0.0);  // no min_effect
  policy.outcome_evalset->min_effect = MinEffect{std::nullopt, 5.0};
  EXPECT_DOUBLE_EQ(tolerance_for(policy, m, from_run), 0.05);
  // A count scales the points by the number of cases: 5% of 50 is 2.5 with the run, and 5% of 20
  // is 1.0 with the snapshot. The rate above needed no scaling.
  m.metric = "evalset:" + kSet + ":passed";
  EXPECT_DOUBLE_EQ(tolerance_for(policy, m, from_run), 2.5);
  EXPECT_DOUBLE_EQ(tolerance_for(policy, m, snapshot), 1.0);  // the snapshot's n
  // An absolute minimum effect is used as it stands, whatever the number of cases.
  policy.outcome_evalset->min_effect = MinEffect{3.0, std::nullopt};
  EXPECT_EQ(tolerance_for(policy, m, from_run), 3.0);
  // The policy covers one evalset. For any other the tolerance is 0 and the baseline kind falls
  // back to the newest run before the apply.
  m.metric = "evalset:" + addr("other") + ":passed";
  EXPECT_EQ(tolerance_for(policy, m, from_run), 0.0);  // another evalset
  EXPECT_EQ(baseline_kind_for(policy, m), BaselineKind::NewestBeforeApply);
}

TEST_F(Measure, HeldWithinToleranceAndCostRead) {
  policy.outcome_evalset = OutcomeEvalset{};
  policy.outcome_evalset->hash = kSet;
  policy.outcome_evalset->cost = CostBound{"usd", 1.5};
  // Costs are stored in millionths and read back in whole units, so the two runs cost 1.0 and 1.6.
  run(kApplied - 10, 8, 2, {{"usd_micros", 1'000'000}, {"score", 0.8}});
  run(kApplied + 10, 8, 2, {{"usd_micros", 1'600'000}, {"score", 0.75}});
  MetricSnapshot m = evalset_metric("score", true, 0.1);
  applied(m);
  policy.outcome_evalset->min_effect = MinEffect{0.05, std::nullopt};
  auto results = measure(kApplied + 86'400'000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].verdict, "held_costlier");  // 0.75 holds within 0.05; cost 1.6 > 1.0 * 1.5
  ASSERT_TRUE(results[0].cost);
  EXPECT_EQ(results[0].cost->status, "breached");
  EXPECT_EQ(results[0].cost->baseline, 1.0);
  EXPECT_EQ(results[0].cost->current, 1.6);
  // A breached cost is handed on for review though the metric held.
  ASSERT_EQ(last_inputs.size(), 1u);
  EXPECT_EQ(last_inputs[0].target_ref, "entity:x");
  EXPECT_EQ(last_inputs[0].cost->status, "breached");
  // The same clock again gives no inputs: the list holds only what was newly measured.
  auto inputs = measure_outcomes(substrate, state, policy, kApplied + 86'400'000);
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->empty());  // measured already
}

TEST_F(Measure, MissingBaselineOrRunLeavesTheRightTraces) {
  policy.outcome_evalset = OutcomeEvalset{};
  policy.outcome_evalset->hash = kSet;
  policy.outcome_evalset->cost = CostBound{"usd", 1.5};
  MetricSnapshot m = evalset_metric("passed", true, 5);
  const std::string hash = applied(m);
  EXPECT_TRUE(measure(kApplied + 86'400'000).empty());  // no run after the apply: open
  // With no run to read, the checkpoint is not marked as measured, so the same clock value can
  // still produce a result once a run arrives.
  EXPECT_FALSE(state.measured.contains(hash));
  run(kApplied + 10, 4, 0);
  auto results = measure(kApplied + 86'400'000);
  ASSERT_EQ(results.size(), 1u);
  // The one run lies after the apply, so there is no earlier run and the snapshot's 5 is the
  // baseline; 4 passed is below it. The run has no usd_micros either, so the cost is not
  // measurable.
  EXPECT_EQ(results[0].baseline_kind, "snapshot");
  EXPECT_FALSE(results[0].baseline_run_id);
  EXPECT_FALSE(results[0].best_before);
  EXPECT_EQ(results[0].cost->status, "not_measurable");
  EXPECT_EQ(results[0].verdict, "regressed");
}

TEST_F(Measure, ContradictionRecurrenceCountsDistinctObjects) {
  // Case and outer spaces are ignored in subject and object: "HQ " matches "hq", and "Paris"
  // equals " paris ". Two distinct objects remain out of three grains, which gives a value of 1.0.
  for (auto [tag, object] : std::vector<std::pair<std::string, std::string>>{{"1", "Paris"}, {"2", " paris "}, {"3", "Lyon"}})
    substrate.add(grain(addr("f" + tag), "fact", "ns", 1, {{"subject", "HQ "}, {"relation", "city"}, {"object", object}}));
  MetricSnapshot m;
  m.metric = "contradiction_recurrence";
  m.subject = "hq";
  m.relation = "city";
  AppliedRecord a;
  auto value = measure_metric(substrate, a, m);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->value, 1.0);
  m.relation.reset();
  // Without a relation the call succeeds with an empty optional, so "cannot be measured" stays
  // apart from a failed read.
  EXPECT_FALSE(measure_metric(substrate, a, m).value());
}

}  // namespace
}  // namespace kelno::loop
