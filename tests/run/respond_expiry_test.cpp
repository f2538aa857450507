// An ask's time-to-live ends on a whole second: an answer in the last
// millisecond of that second is taken, one a millisecond later is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run/run_verbs_fixture.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

// A clock that stays where the test puts it.
class StillClock final : public Clock {
 public:
  explicit StillClock(std::uint64_t at) : at_(at) {}
  std::uint64_t now_ms() const override { return at_; }

 private:
  std::uint64_t at_;
};

class RespondExpiry : public testing_support::RunVerbsTest {
 protected:
  // Starts a run parked on one approval ask that expires at second 100;
  // returns the ask's call id.
  std::string parked(const std::string& run_id) {
    const core::Hash wf = plan({"a", "approve"}, {"approve"});
    RunOptions options;
    options.ask_ttl_sec = 60;
    clock_->now = 40'000;
    EXPECT_TRUE(runner().start(wf, run_id, Json::object(), options));
    auto state = run_core::read_scheduler_state(view(run_id).newest_state().value());
    EXPECT_TRUE(state && state->pending_asks.size() == 1u);
    if (!state || state->pending_asks.empty()) return "";
    const auto& [id, ask] = *state->pending_asks.begin();
    EXPECT_EQ(ask.ask.expires_at_sec, 100);
    return id;
  }

  RunResult<void> respond_at(std::uint64_t now_ms, const std::string& run_id, const std::string& call_id) {
    Runner at("team", "agent:me", facade_, std::make_shared<StillClock>(now_ms), executor_, nullptr, nullptr);
    return at.respond(run_id, call_id, Json{{"approved", true}}, false, "agent:bob");
  }
};

TEST_F(RespondExpiry, TheLastMillisecondOfTheExpirySecondIsStillInTime) {
  const std::string in_time = parked("r1");
  auto taken = respond_at(100'999, "r1", in_time);
  EXPECT_TRUE(taken) << taken.error().to_string();

  const std::string late = parked("r2");
  auto refused = respond_at(101'000, "r2", late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().substr(0, 9), "RUN-E011:") << refused.error().to_string();
}

}  // namespace
}  // namespace kelno::run::runner
