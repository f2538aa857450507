// An outcome checkpoint "after N grains" over a real memory counts the
// op-log entries after the apply, whatever creation time the grains name.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_writer.hpp"
#include "loop/engine/outcomes/measure_outcomes.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using testing_support::SubstrateTest;

constexpr std::int64_t kLoopNow = 4'000'000'000'000;  // a loop clock far ahead of the grains' times

class OutcomeCheckpointTest : public SubstrateTest {
 protected:
  loop::OpCursor newest(const BorrowedSubstrate& sub) {
    auto at = sub.newest_op();
    EXPECT_TRUE(at.has_value() && at->has_value());
    return at && *at ? **at : loop::OpCursor{};
  }
};

TEST_F(OutcomeCheckpointTest, AnAfterGrainsCheckpointCountsWhatCommittedAfterTheApply) {
  BorrowedSubstrate sub(*facade_);
  const std::string set(64, 'e');
  loop::LoopPersisted state;
  const std::string rec(64, '7');
  state.status_index[rec] = loop::RecStatus::Applied;
  loop::AppliedRecord& applied = state.applied[rec];
  applied.applied_at_ms = kLoopNow;
  applied.target_ref = "entity:x";
  loop::MetricSnapshot metric;
  metric.metric = "evalset:" + set + ":passed";
  metric.higher_is_better = true;
  metric.baseline = 5;
  metric.checkpoints = {loop::Checkpoint::after_grains(1)};
  applied.metric = metric;
  fact("agent:harness", "evalset:" + set, "mg:eval_run",
       core::write_sorted(core::Json{{"run_id", "r1"}, {"passed", 6}, {"failed", 0}}), kLoopNow + 10);
  applied.applied_at_op = newest(sub);
  fact("team", "b", "is", "2", 1000);  // committed after the apply, stamped before it

  for (const bool kept : {false, true}) {
    loop::LoopPersisted measured = state;
    if (!kept) measured.applied[rec].applied_at_op.reset();
    auto inputs = loop::measure_outcomes(sub, measured, loop::Policy{}, kLoopNow + 20);
    ASSERT_TRUE(inputs.has_value()) << inputs.error().to_string();
    EXPECT_EQ(measured.outcomes[rec].size(), kept ? 1u : 0u) << kept;
  }
}

}  // namespace
}  // namespace kelno::loop_adapter
