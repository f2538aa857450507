// Listing runs, the oversight report's measurements and grants, verifying
// runs steered from outside, and forks that reopen or migrate a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run_verbs_fixture.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class Reports : public testing_support::RunVerbsTest {
 protected:
  // A fact in `ns` that is neither a run link nor a grant.
  void noise(const std::string& ns, int i) {
    core::Fact f("noise:" + std::to_string(i), "mg:note", "x");
    f.common().namespace_ = ns;
    f.common().created_at = static_cast<std::int64_t>(clock_->now_ms());
    add(f);
  }

  void link(const std::string& run_id, std::int64_t at) {
    core::Fact f("run:" + run_id, "mg:harness", "manifest");
    f.common().namespace_ = "agent:harness";
    f.common().created_at = at;
    f.common().extra_fields.emplace("run_id", run_id);
    store::MachineryWrite machinery;  // as run_start writes it
    add(f);
  }

  core::Hash grant(const std::string& principal, const std::string& object) {
    core::Fact f(principal, "mg:permits", object);
    f.common().namespace_ = "agent:authz";
    f.common().created_at = static_cast<std::int64_t>(clock_->now_ms());
    return add(f);
  }

  std::vector<std::string> listed(std::uint64_t limit) {
    auto ids = runner().recent_runs(limit);
    EXPECT_TRUE(ids) << ids.error().to_string();
    return ids ? *ids : std::vector<std::string>{};
  }

  Json oversight(const std::optional<std::string>& run_id = std::nullopt) {
    auto report = runner().oversight_report(run_id, std::nullopt);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? Json::parse(oversight_report_json(*report)) : Json();
  }
};

TEST_F(Reports, RecentRunsBreaksTiesByIdAndWidensPastOtherHarnessGrains) {
  // Link facts as a start writes them; two tie on time, one id twice.
  link("r-c", 5'000);
  link("r-b", 5'000);
  link("r-a", 5'000);
  link("r-old", 4'000);
  link("r-old", 6'000);
  EXPECT_EQ(listed(0), std::vector<std::string>{});
  EXPECT_EQ(listed(2), (std::vector<std::string>{"r-old", "r-a"}));
  EXPECT_EQ(listed(9), (std::vector<std::string>{"r-old", "r-a", "r-b", "r-c"}));

  // 300 newer harness grains bury the links past the first two reads
  // (64, then 256 grains); the third read (1,024) finds them.
  for (int i = 0; i < 300; ++i) noise("agent:harness", i);
  EXPECT_EQ(listed(3), (std::vector<std::string>{"r-old", "r-a", "r-b"}));
  EXPECT_EQ(listed(9), (std::vector<std::string>{"r-old", "r-a", "r-b", "r-c"}));
}

TEST_F(Reports, RecentRunsReadsOnlyTheLinkFactsOfItsWindow) {
  link("r-a", 5'000);
  link("r-b", 6'000);
  // Other harness grains among the links, one of them altered in place: the
  // list does not read their records, and counts them in its window all the
  // same (two reads: 64 grains, then 256).
  std::vector<core::Hash> others;
  for (int i = 0; i < 100; ++i) {
    core::Fact f("noise:" + std::to_string(i), "mg:note", "x");
    f.common().namespace_ = "agent:harness";
    f.common().created_at = 7'000 + i;
    others.push_back(add(f));
  }
  link("r-c", 4'000);
  auto altered = facade_->with_store([&](store::Kelno& s) {
    return s.db().execute("UPDATE grains SET blob = ?1 WHERE hash = ?2",
                          {store::pb(std::span<const std::uint8_t>(store::Bytes{1, 2, 3})),
                           store::hash_param(others[50])});
  });
  ASSERT_TRUE(altered) << altered.error().to_string();
  EXPECT_EQ(listed(3), (std::vector<std::string>{"r-b", "r-a", "r-c"}));
  EXPECT_EQ(listed(1), (std::vector<std::string>{"r-c"}));
}

TEST_F(Reports, OversightMeasuresCancelToDrainOnlyForMarkersBeforeTheClose) {
  const core::Hash gated = plan({"a", "approve", "c"}, {"approve"});
  ASSERT_TRUE(runner().start(gated, "parked", Json::object(), RunOptions{}));
  clock_->now = 1'000;
  cancel_marker("parked");
  clock_->now = 1'250;
  auto drained = runner().resume_run("parked", RunOptions{}, true);
  ASSERT_TRUE(drained) << drained.error().to_string();
  const auto close = static_cast<std::int64_t>(view("parked").checkpoints.back().decisions.clock_close_ms);
  ASSERT_GE(close, 1'250);

  // A run that finished before its marker was written contributes nothing.
  const core::Hash wf = plan({"x"});
  clock_->now = 2'000;
  ASSERT_TRUE(runner().start(wf, "done", Json::object(), RunOptions{}));
  clock_->now = 90'000;
  cancel_marker("done");

  const Json report = oversight("parked");
  EXPECT_EQ(report["kill_switch"]["measured_cancel_to_drain_ms"], Json::array({close - 1'000}));
  EXPECT_EQ(report["human_gates"]["client_gated_nodes"], Json::parse(R"([{"node":"approve","tool":"approve"}])"));
  EXPECT_EQ(report["human_gates"]["ask_ttl_sec"], nullptr);
}

TEST_F(Reports, OversightMeasuresALongCanceledRunAtTheCostOfAShortOne) {
  const core::Hash wf = gated_loop();
  ASSERT_TRUE(runner().start(wf, "short", Json::object(), RunOptions{}));
  ASSERT_TRUE(runner().start(wf, "long", Json::object(), RunOptions{}));
  for (int round = 0; round < 60; ++round) answer_and_resume("long");
  ASSERT_GT(records("long"), journal::kJournalPage);
  // The statements of one report while `canceled` runs are canceled: each
  // canceled run is measured from its newest checkpoint.
  std::vector<std::uint64_t> counts;
  std::vector<std::size_t> measured;
  for (const char* canceled : {"", "short", "long"}) {
    if (*canceled != '\0') {
      cancel_marker(canceled);
      auto drained = runner().resume_run(canceled, RunOptions{}, false);
      ASSERT_TRUE(drained) << drained.error().to_string();
    }
    const std::uint64_t before = statements();
    const Json report = oversight("short");
    counts.push_back(statements() - before);
    measured.push_back(report["kill_switch"]["measured_cancel_to_drain_ms"].size());
  }
  EXPECT_EQ(measured, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(counts[2] - counts[1], counts[1] - counts[0]) << counts[0] << " " << counts[1] << " " << counts[2];
}

TEST_F(Reports, OversightListsCurrentGrantsOfRunRespondOnly) {
  const core::Hash wf = plan({"a"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  EXPECT_EQ(oversight()["authorized_responders"]["principals_granted_run_respond"], Json::array());

  grant("bob", "run.respond on team");
  grant("bob", "run.read,run.respond");
  const core::Hash eve = grant("eve", "run.respond");
  grant("carl", "run.read");
  // Eve's grant is revoked: its fact is superseded and no longer current.
  core::Fact revoked("eve", "mg:permits", "revoked");
  revoked.common().namespace_ = "agent:authz";
  ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return store::supersede(s, eve, revoked); }));

  EXPECT_EQ(oversight()["authorized_responders"]["principals_granted_run_respond"], Json::array({"bob", "bob"}));
}

TEST_F(Reports, APausedRunAndItsCancelVerify) {
  // Paused while its first tool is in flight: it parks at the boundary.
  const core::Hash wf = plan({"a", "b", "c"});
  executor_->hook = [&](const std::string& tool) {
    if (tool == "a") {
      EXPECT_TRUE(runner().pause("r1", "agent:me", "look first"));
    }
  };
  auto session = runner().start(wf, "r1", Json::object(), RunOptions{});
  executor_->hook = nullptr;
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(view("r1").pauses.paused) << run_session_json(*session);
  EXPECT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");

  // Canceling the paused, idle run drains it before the verb returns.
  auto canceled = runner().cancel("r1", "agent:me", "stop");
  ASSERT_TRUE(canceled) << canceled.error().to_string();
  EXPECT_EQ(cancel_receipt_json(*canceled), R"({"canceled":"r1","outcome":"canceled","status":"drained"})");
  auto state = run_core::read_scheduler_state(view("r1").newest_state().value());
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<run_core::Phase::Finished>(state->phase.value));
  EXPECT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");
}

TEST_F(Reports, AForkReopensABudgetExhaustedRunUnderTheBudgetsItIsGiven) {
  const core::Hash wf = plan({"a", "b", "c"});
  RunOptions tight;
  tight.budgets.max_supersteps = 1;
  auto session = runner().start(wf, "base", Json::object(), tight);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(run_session_json(*session).find("BudgetExhausted") != std::string::npos) << run_session_json(*session);

  RunOptions roomy;
  roomy.budgets.max_supersteps = 10;
  auto seed = runner().fork("base", std::nullopt, "more", std::nullopt, roomy);
  ASSERT_TRUE(seed) << seed.error().to_string();
  auto m = runner().load_manifest("more");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->budgets.max_supersteps, 10u);
  auto state = run_core::read_scheduler_state(view("more").newest_state().value());
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<run_core::Phase::Idle>(state->phase.value));

  auto resumed = runner().resume_run("more", roomy, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(run_session_json(*resumed), R"({"finished":"Completed","run_id":"more"})");
}

TEST_F(Reports, AMigrationStartsTheNewPlanFromItsEntryWithTheBaseContext) {
  const core::Hash old_plan = plan({"a", "b"});
  ASSERT_TRUE(runner().start(old_plan, "base", Json{{"q", 1}}, RunOptions{}));
  const core::Hash new_plan = plan({"n1", "n2"});

  auto seed = runner().fork("base", 1, "moved", new_plan, RunOptions{});
  ASSERT_TRUE(seed) << seed.error().to_string();
  auto m = runner().load_manifest("moved");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->plan_hash, new_plan.to_hex());
  auto state = run_core::read_scheduler_state(view("moved").newest_state().value());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->superstep, 0u);

  auto resumed = runner().resume_run("moved", RunOptions{}, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(run_session_json(*resumed), R"({"finished":"Completed","run_id":"moved"})");
  const std::vector<std::string> keys = executor_->keys();
  EXPECT_EQ(keys.size(), 4u);  // a and b of the base, then n1 and n2
}

}  // namespace
}  // namespace kelno::run::runner
