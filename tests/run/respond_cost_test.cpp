// An answer to a client ask reads what it needs of the run (its newest
// checkpoint and the ask's own effect), not the whole journal: a host that
// answers a long run's asks one after another must not pay the run's length
// at each.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "run/journal/journal_grains.hpp"
#include "run/run_verbs_fixture.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class RespondCost : public testing_support::RunVerbsTest {
 protected:
  // A gated loop: the ask "gate", then two host tools, then back to the ask.
  core::Hash gated_loop() {
    for (const char* node : {"gate", "a", "b"}) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 100;
      if (std::string_view(node) == "gate") t.executor_kind = core::ExecutorKind::Client;
      add(t);
    }
    core::Workflow wf({"gate", "a", "b"});
    wf.edges = {{"gate", "a", std::nullopt, std::nullopt},
                {"a", "b", std::nullopt, std::nullopt},
                {"b", "gate", std::nullopt, 1000}};
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  std::string pending_ask(const std::string& run_id) {
    auto state = run_core::read_scheduler_state(view(run_id).newest_state().value());
    EXPECT_TRUE(state && state->pending_asks.size() == 1u);
    if (!state || state->pending_asks.empty()) return "";
    return state->pending_asks.begin()->first;
  }

  std::uint64_t records(const std::string& run_id) {
    std::uint64_t n = 0;
    auto read = facade_->with_store([&](store::Kelno& s) {
      return journal::page_run(s, "team", run_id, 0, [&](store::RunGrain&) -> core::Result<void> {
        ++n;
        return {};
      });
    });
    EXPECT_TRUE(read);
    return n;
  }

  std::uint64_t statements() {
    auto run = facade_->with_store([](store::Kelno& s) { return s.db().statements_run(); });
    EXPECT_TRUE(run);
    return run.value_or(0);
  }

  // The statements one answer runs, and its error text ("" when taken).
  std::pair<std::uint64_t, std::string> counted_answer(const std::string& run_id, const std::string& ask) {
    const std::uint64_t before = statements();
    auto answered = runner().respond(run_id, ask, Json{{"approved", true}}, false, "agent:bob");
    const std::uint64_t run = statements() - before;
    return {run, answered ? "" : answered.error().to_string()};
  }

  void answer_and_resume(const std::string& run_id) {
    ASSERT_TRUE(runner().respond(run_id, pending_ask(run_id), Json{{"approved", true}}, false, "agent:bob"));
    auto resumed = runner().resume_run(run_id, RunOptions{}, false);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    ASSERT_TRUE(std::holds_alternative<RunSession::Parked>(resumed->value));
  }
};

TEST_F(RespondCost, AnAnswerToALongRunRunsNoMoreStatementsThanToAShortOne) {
  const core::Hash wf = gated_loop();
  ASSERT_TRUE(runner().start(wf, "short", Json::object(), RunOptions{}));
  ASSERT_TRUE(runner().start(wf, "long", Json::object(), RunOptions{}));
  // Enough rounds that the long run's journal is more than one page of a
  // whole read, the short one's a few records.
  for (int round = 0; round < 60; ++round) answer_and_resume("long");
  ASSERT_GT(records("long"), journal::kJournalPage);

  std::map<std::string, std::array<std::uint64_t, 3>> counts;
  for (const char* run_id : {"short", "long"}) {
    SCOPED_TRACE(run_id);
    // Answer twice: the first is taken, the second finds the ask settled.
    const std::string ask = pending_ask(run_id);
    const auto [taken, taken_error] = counted_answer(run_id, ask);
    EXPECT_EQ(taken_error, "");
    const auto [again, again_error] = counted_answer(run_id, ask);
    EXPECT_TRUE(again_error.starts_with("RUN-E011:")) << again_error;
    const auto [unknown, unknown_error] = counted_answer(run_id, "no-such-ask");
    EXPECT_TRUE(unknown_error.starts_with("RUN-E011:")) << unknown_error;
    counts[run_id] = {taken, again, unknown};
    // The answer taken is the one the resume hands over.
    auto resumed = runner().resume_run(run_id, RunOptions{}, false);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_NE(pending_ask(run_id), ask);
  }
  EXPECT_EQ(counts["long"], counts["short"]);
}

}  // namespace
}  // namespace kelno::run::runner
