// The run starter the module gives a pass: a start through the runner, a
// repeated start answered as already started, and a run driven on where a
// crashed firing left it (an ended one answered at once; an id without a
// run, or a run waiting on an answer, left as it is).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "eval_fixture.hpp"
#include "run/crash_run_verbs.hpp"
#include "run/fake_run_host.hpp"
#include "store/edges/run_reads.hpp"
#include "trigger/runner_starter.hpp"

namespace kelno::trigger {
namespace {

using testing::Memory;

std::string outcome(const StartOutcome& o) {
  if (std::holds_alternative<Started>(o)) return "started";
  if (std::holds_alternative<AlreadyStarted>(o)) return "already started";
  return "failed: " + std::get<StartFailed>(o).message;
}

std::size_t records_of(Memory& m, const std::string& run_id) {
  auto found = m.facade->with_store([&](store::Kelno& s) { return store::run_grains(s, "team", run_id, 0, 1000); });
  return found ? found->size() : 0;
}

TEST(RunnerStarter, StartsOnceAndCarriesOnOnlyARunThatExists) {
  Memory m;
  const core::Hash plan =
      *m.facade->with_store([](store::Kelno& s) { return run::crash_test::chain_plan(s, {"first", "second"}, ""); });
  RunnerStarter starter(run::runner::Runner("team", "user:local", m.facade,
                                            std::make_shared<run::crash_test::StillClock>(),
                                            std::make_shared<run::testing_support::FakeExecutor>(), nullptr, nullptr),
                        run::runner::RunOptions{});
  EXPECT_EQ(outcome(starter.carry_on("r-none")), "already started");
  EXPECT_EQ(outcome(starter.start(plan.to_hex(), "r-1", core::Json::object())), "started");
  EXPECT_EQ(outcome(starter.start(plan.to_hex(), "r-1", core::Json::object())), "already started");
  const std::size_t ended = records_of(m, "r-1");
  ASSERT_GT(ended, 0u);
  EXPECT_EQ(outcome(starter.carry_on("r-1")), "started");
  EXPECT_EQ(records_of(m, "r-1"), ended) << "an ended run is answered, not driven again";
  EXPECT_EQ(outcome(starter.start("not a plan", "r-2", core::Json::object())).substr(0, 26),
            "failed: workflow not a pla");

  // A run waiting on a person's answer is nothing a crash stopped: it is
  // left to its answer, its expired asks not answered behind its host.
  const core::Hash asking =
      *m.facade->with_store([](store::Kelno& s) { return run::crash_test::chain_plan(s, {"ask", "after"}, "ask"); });
  EXPECT_EQ(outcome(starter.start(asking.to_hex(), "r-3", core::Json::object())), "started");
  const std::size_t parked = records_of(m, "r-3");
  EXPECT_EQ(outcome(starter.carry_on("r-3")), "already started");
  EXPECT_EQ(records_of(m, "r-3"), parked);
}

}  // namespace
}  // namespace kelno::trigger
