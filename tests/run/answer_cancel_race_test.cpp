// An answer, a resume and a cancel of one run, in every order a verb can
// be overtaken in: each verb stops at its step hook (its journal read, before
// it takes the run's lease or writes) while another verb runs whole. Whatever
// the order, each superstep keeps one checkpoint, the run ends in one
// outcome, and the journal verifies. On a memory file and on PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "run/journal/recorded_outcome.hpp"
#include "run/run_verbs_fixture.hpp"
#include "store/edges/run_reads.hpp"
#include "store/open.hpp"
#include "store/pg_test_server.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
namespace pgt = store::pg::testing;

enum class Backend { File, Postgres };

class AnswerCancelRace : public testing_support::RunVerbsTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::File) return RunVerbsTest::SetUp();
    KELNO_REQUIRE_PG_SERVER();
    schema_ = pgt::fresh_schema("race");
    auto store = store::open_postgres_internal(pgt::server_url(), schema_, std::nullopt, store::TelemetryMode::Off);
    ASSERT_TRUE(store) << store.error().to_string();
    facade_ = cal::KelnoFacade::with_session(std::move(*store), "team", "agent:me");
  }
  void TearDown() override {
    facade_.reset();
    if (!schema_.empty()) pgt::run_outside("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  // "r1": `approve` (an approval ask) then `after`, parked on the ask.
  std::string parked() {
    const core::Hash wf = plan({"approve", "after"}, {"approve"});
    auto started = runner().start(wf, "r1", Json::object(), RunOptions{});
    EXPECT_TRUE(started) << started.error().to_string();
    auto state = run_core::read_scheduler_state(view("r1").newest_state().value());
    EXPECT_TRUE(state && state->pending_asks.size() == 1u);
    return state && !state->pending_asks.empty() ? state->pending_asks.begin()->first : "";
  }

  // A runner that, the first time it reaches `step`, runs `between` first.
  Runner overtaken_at(const std::string& step, std::function<void()> between) {
    Runner r = runner();
    auto once = std::make_shared<bool>(false);
    r.set_step_hook([step, between = std::move(between), once](std::string_view reached) {
      if (reached != step || *once) return;
      *once = true;
      between();
    });
    return r;
  }

  void respond(const Runner& r, const std::string& ask, std::vector<std::string>& refusals) {
    auto answered = r.respond("r1", ask, Json{{"approved", true}}, false, "agent:bob");
    if (!answered) refusals.push_back(answered.error().code());
  }

  void cancel(const Runner& r) {
    auto receipt = r.cancel("r1", "agent:ann", "stop");
    ASSERT_TRUE(receipt) << receipt.error().to_string();
  }

  void resume(const Runner& r, std::vector<std::string>& refusals) {
    auto resumed = r.resume_run("r1", RunOptions{}, true);
    if (!resumed) refusals.push_back(resumed.error().to_string());
  }

  // The supersteps of the run's checkpoints in journal order (a run ended
  // by the cancel: its start, its park and its end; an answered one: its
  // start, its park, the answer's superstep and its end), then what is wrong
  // with it: not one outcome, or a journal that does not verify.
  std::string journal_shape() {
    std::string shape;
    for (const journal::CheckpointRow& row : view("r1").checkpoints) shape += std::to_string(row.superstep) + " ";
    auto outcomes = facade_->with_store([&](store::Kelno& s) {
      return store::run_grains(s, "agent:harness", "r1", 0, 100);
    });
    int n = 0;
    for (const store::RunGrain& g : outcomes.value()) n += g.grain.get_str("observation_kind") == std::optional<std::string_view>("run_outcome");
    if (n != 1) shape += "| " + std::to_string(n) + " outcomes ";
    const std::string report = verified("r1");
    if (report.find("\"verified\":true") == std::string::npos) shape += "| " + report;
    return shape;
  }

  std::string schema_;
};

TEST_P(AnswerCancelRace, ACancelBetweenAResumesReadAndItsLeaseEndsTheRunOnce) {
  const std::string ask = parked();
  std::vector<std::string> refusals;
  respond(runner(), ask, refusals);
  const Runner canceller = runner();
  resume(overtaken_at("resume: journal read", [&] { cancel(canceller); }), refusals);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  EXPECT_EQ(journal_shape(), "1 1 1 ");
}

TEST_P(AnswerCancelRace, AnAnswerAndResumeBetweenTheDrainsReadAndItsLeaseEndsTheRunOnce) {
  const std::string ask = parked();
  std::vector<std::string> refusals;
  const Runner other = runner();
  cancel(overtaken_at("resume: journal read", [&] {
    respond(other, ask, refusals);
    resume(other, refusals);
  }));
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  EXPECT_EQ(journal_shape(), "1 1 1 ");
}

TEST_P(AnswerCancelRace, ACancelBetweenAnAnswersReadAndItsWriteLeavesOneOutcome) {
  const std::string ask = parked();
  std::vector<std::string> refusals;
  const Runner canceller = runner();
  respond(overtaken_at("respond: journal read", [&] { cancel(canceller); }), ask, refusals);
  // The run was ended before the answer was written: the answer is refused
  // as no longer pending, not taken and never consumed.
  EXPECT_EQ(refusals, std::vector<std::string>{"RUN-E011"});
  resume(runner(), refusals);
  EXPECT_EQ(journal_shape(), "1 1 1 ");
}

// Another process's cancel (a second handle on the schema) ends the run
// after the answer's check of the newest checkpoint would have passed: the
// check is made in the answer's own transaction, so the answer is refused
// rather than written to a run that has ended.
TEST_P(AnswerCancelRace, AnotherProcesssCancelBeforeAnAnswersWriteLeavesOneOutcome) {
  if (GetParam() == Backend::File) GTEST_SKIP() << "a memory file has one writing handle";
  const std::string ask = parked();
  auto second = store::open_postgres_internal(pgt::server_url(), schema_, std::nullopt, store::TelemetryMode::Off);
  ASSERT_TRUE(second) << second.error().to_string();
  const Runner canceller("team", "agent:me", cal::KelnoFacade::with_session(std::move(*second), "team", "agent:me"),
                         clock_, executor_, nullptr, nullptr);
  std::vector<std::string> refusals;
  respond(overtaken_at("respond: writing", [&] { cancel(canceller); }), ask, refusals);
  EXPECT_EQ(refusals, std::vector<std::string>{"RUN-E011"});
  resume(runner(), refusals);
  EXPECT_EQ(journal_shape(), "1 1 1 ");
}

TEST_P(AnswerCancelRace, AResumeBetweenAnotherResumesReadAndItsLeaseDrivesNothingTwice) {
  const std::string ask = parked();
  std::vector<std::string> refusals;
  respond(runner(), ask, refusals);
  const Runner other = runner();
  resume(overtaken_at("resume: journal read", [&] { resume(other, refusals); }), refusals);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  EXPECT_EQ(executor_->keys().size(), 1u);  // `after` ran once
  EXPECT_EQ(journal_shape(), "1 1 2 2 ");
}

INSTANTIATE_TEST_SUITE_P(Backends, AnswerCancelRace, ::testing::Values(Backend::File, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::File ? "File" : "Postgres"; });

}  // namespace
}  // namespace kelno::run::runner
