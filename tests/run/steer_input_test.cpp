// A steering input's receipt says whether a run of the id exists; a read of
// the run's manifest that fails is passed on, not taken for "no run yet".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run/run_verbs_fixture.hpp"
#include "store/fault_db.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class SteerInput : public testing_support::RunVerbsTest {};

TEST_F(SteerInput, TheReceiptSaysWhetherTheRunExistsAndTheInputIsQueuedEitherWay) {
  ASSERT_TRUE(runner().start(plan({"a"}), "r1", Json::object(), RunOptions{}));
  struct Case {
    const char* run_id;
    bool started;
  };
  // The run r1 was started above and the id not-yet never was, so the two rows differ in the
  // receipt's flag and not in whether the input is accepted.
  for (const Case& c : {Case{"r1", true}, Case{"not-yet", false}}) {
    SCOPED_TRACE(c.run_id);
    auto receipt = runner().input(c.run_id, "steer left", "agent:me");
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->started, c.started);
    // The view of not-yet lists the input too, so text sent ahead of a run is kept under its id.
    EXPECT_EQ(view(c.run_id).inputs, std::vector<Json>{Json("steer left")});
  }
}

TEST_F(SteerInput, AFailedReadOfTheManifestIsPassedOnAndNothingIsQueued) {
  ASSERT_TRUE(runner().start(plan({"a"}), "r1", Json::object(), RunOptions{}));
  auto faults = std::make_shared<store::FaultPlan>();
  facade_->with_store([&](store::Kelno& s) {
    s.wrap_db([faults](std::unique_ptr<store::Db> inner) {
      return std::make_unique<store::FaultDb>(std::move(inner), faults);
    });
  });
  // Armed after the start and the wrapping, so the fault falls on a statement of the input call
  // and not on the setup.
  faults->arm_statement(1);
  auto receipt = runner().input("r1", "steer left", "agent:me");
  // Disarmed before view() reads the same store below; a fault left armed could spoil that
  // reading.
  faults->disarm();
  // One fault proves that the error came from the injected failure.
  ASSERT_EQ(faults->faults, 1u);
  ASSERT_FALSE(receipt);
  const std::string text = receipt.error().to_string();
  EXPECT_TRUE(text.starts_with("RUN-E020: ")) << text;
  EXPECT_NE(text.find("injected fault"), std::string::npos) << text;
  EXPECT_TRUE(view("r1").inputs.empty());
}

}  // namespace
}  // namespace kelno::run::runner
