/*
 * Runs the real Runner over a store opened for each test, with a fixed clock and a fake executor
 * in place of tools. A test first stores tools and a workflow through plan(), then starts or
 * resumes a run through a Runner from runner(). Those Runners share one facade, clock and
 * executor, so a later one finds the journal and lease that an earlier one left. Outcomes are
 * checked through the session JSON, recorded events, the executor's keys and what remains in the
 * store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "run/clock.hpp"
#include "run/fake_run_host.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/journal_view.hpp"
#include "run/runner/runner.hpp"
#include "run/stream/run_event.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using executor::ExecResult;

using testing_support::FakeExecutor;
using testing_support::FixedClock;

// Keeps each event as its full JSON text, despite the name of the list, in order of arrival. The
// mutex allows events to arrive on another thread than the one reading, and names() returns a copy
// so the caller can walk it without the lock.
class Recorder final : public stream::RunObserver {
 public:
  void event(const stream::RunEvent& e) override {
    std::lock_guard lock(mutex_);
    names_.push_back(stream::event_json(e));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// GoogleTest builds a new fixture for each test, so the tests can all use run id r1 without
// meeting each other's journals.
class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = dir_.open("m.db");
    ASSERT_TRUE(store);
    facade_ = cal::KelnoFacade::with_session(std::move(store), "team", "agent:me");
  }

  core::Hash add(const core::AddableDyn& grain) {
    auto h = facade_->with_store([&](store::Kelno& s) { return store::add(s, grain); });
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }

  // Stores one tool definition per node, named after the node, and then a workflow joining the
  // nodes in a line. {"a", "b"} gives the single edge a to b, and one node gives no edges.
  core::Hash plan(std::vector<std::string> nodes) {
    for (const std::string& node : nodes) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 100;
      add(t);
    }
    core::Workflow wf(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  // Returns a new Runner each time, so a resume cannot lean on members of the Runner that started
  // the run.
  Runner runner(std::shared_ptr<stream::RunObserver> observer = nullptr) {
    return Runner("team", "agent:me", facade_, clock_, executor_, nullptr, std::move(observer));
  }

  // Declared before facade_, so it is destroyed after it and the directory outlives the open
  // store.
  cal::testing_support::MemoryDir dir_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

TEST_F(Drive, ARunCompletesWithEventsInOrderAndLeavesNoLease) {
  const core::Hash wf = plan({"a", "b"});
  auto recorder = std::make_shared<Recorder>();
  RunOptions options;
  auto session = runner(recorder).start(wf, "r1", Json{{"q", 1}}, options);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(run_session_json(*session), R"({"finished":"Completed","run_id":"r1"})");
  const auto events = recorder->names();
  // front() and back() on an empty vector are undefined, so the test must stop here if nothing was
  // recorded.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"({"event":"RunStarted","run_id":"r1"})");
  EXPECT_EQ(events.back(), R"({"event":"RunFinished","run_id":"r1","outcome":"Completed","dropped_events":0})");
  EXPECT_EQ(executor_->keys().size(), 2u);
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a lease entry exists. Only the second may be empty here.
  auto lease = facade_->with_store([](store::Kelno& s) { return s.meta_get("runlease:r1"); });
  ASSERT_TRUE(lease);
  EXPECT_FALSE(*lease);

  // Starting the same id again is refused before the plan is read.
  auto again = runner().start(*core::Hash::from_hex(std::string(64, '0')), "r1", Json::object(), options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "RUN-E016: journal tainted: run 'r1' already exists — resume it or fork");
  // A finished run resumes to its outcome.
  auto resumed = runner().resume_run("r1", options, true);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(run_session_json(*resumed), R"({"finished":"Completed","run_id":"r1"})");
}

TEST_F(Drive, ACrashAfterTheIntentRedeliversWithTheSameKey) {
  const core::Hash wf = plan({"a"});
  RunOptions crash;
  crash.crash_point = CrashPoint::AfterIntent;
  crash.crash_at = 1;
  auto failed = runner().start(wf, "r1", Json::object(), crash);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "RUN-E020: store failure: injected crash after intent write");
  // The injected crash falls between writing the intent and calling the tool. With no key recorded
  // yet, the single key counted at the end must come from the resumed leg.
  EXPECT_TRUE(executor_->keys().empty());
  // The crashed leg still holds the lease; this process holds no live drive
  // of the run, so the same holder takes it over.
  RunOptions options;
  auto resumed = runner().resume_run("r1", options, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(run_session_json(*resumed), R"({"finished":"Completed","run_id":"r1"})");
  ASSERT_EQ(executor_->keys().size(), 1u);
}

TEST_F(Drive, ARunIsResumedOnlyInItsOwnNamespace) {
  const core::Hash wf = plan({"a"});
  RunOptions options;
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), options));
  // Shares the facade and the agent name with the first runner, so the namespace is the only
  // difference that can cause the refusal.
  Runner elsewhere("other", "agent:me", facade_, clock_, executor_, nullptr, nullptr);
  auto refused = elsewhere.resume_run("r1", options, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "RUN-E012: not authorized: run 'r1' belongs to namespace 'team', not 'other'");
}

TEST_F(Drive, TheCancelMarkerOfAnIdOfAChildsShapeReachesNoOtherRun) {
  // Stores a cancel fact under the subject "run:" plus the id. An absent author stays unset and an
  // absent reason becomes an empty string; cancel_marker reports them as "unknown" and "".
  auto marker = [&](const std::string& run, std::optional<std::string> by, std::optional<std::string> reason) {
    core::Fact fact("run:" + run, "mg:cancel", reason.value_or(""));
    fact.common().namespace_ = "agent:harness";
    if (by) fact.common().author_did = *by;
    // Not passed to anything: it acts by being in scope, so it must be declared before add() and
    // live until the fact is stored.
    store::MachineryWrite machinery;  // as run_cancel writes it
    add(fact);
  };
  const std::string child = "P~" + std::string(16, 'a');
  const std::string grandchild = child + "~" + std::string(16, 'b');
  marker("P", "bob", "stop");
  // Confirms that the marker on P is readable at all; otherwise the empty results for the other
  // ids would prove nothing.
  EXPECT_EQ(Runner::cancel_marker(*facade_, "team", "P"), std::make_pair(std::string("bob"), std::string("stop")));
  // No journal of P names these ids as its subgraph children: the shape of
  // an id makes no run a child.
  EXPECT_FALSE(Runner::cancel_marker(*facade_, "team", grandchild));
  EXPECT_FALSE(Runner::cancel_marker(*facade_, "team", child));
  // Tests the opposite direction: a marker on an id shaped like a child of Q must not cancel Q
  // itself.
  marker("Q~" + std::string(16, 'c'), std::nullopt, std::nullopt);
  EXPECT_FALSE(Runner::cancel_marker(*facade_, "team", "Q"));
  EXPECT_EQ(Runner::cancel_marker(*facade_, "team", "Q~" + std::string(16, 'c')),
            std::make_pair(std::string("unknown"), std::string("")));
}

TEST_F(Drive, TheLeaseFloorRefusesBeforeDriving) {
  const core::Hash wf = plan({"a"});
  RunOptions options;
  // One millisecond under the floor of 5000. The message shows whole seconds, so 4999 / 1000
  // appears as 4s.
  options.lease_ttl_ms = 4999;
  auto refused = runner().start(wf, "r1", Json::object(), options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("RUN-E019: invalid workflow: the run lease is 4s, below the 5s floor"));
}

TEST_F(Drive, ACapOfZeroWritesNothing) {
  const core::Hash wf = plan({"a"});
  RunOptions options;
  options.slot_caps.memory = 0;
  auto refused = runner().start(wf, "r1", Json::object(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "RUN-E027");
  // No manifest can be loaded for r1, so the refusal came before anything was pinned for the run.
  // The tool and workflow stored by plan() are still there.
  EXPECT_FALSE(runner().load_manifest("r1"));
}

}  // namespace
}  // namespace kelno::run::runner
