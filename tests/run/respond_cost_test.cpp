// An answer to a client ask reads what it needs of the run (its newest
// checkpoint and the ask's own effect), not the whole journal: a host that
// answers a long run's asks one after another must not pay the run's length
// at each.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "run/run_verbs_fixture.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class RespondCost : public testing_support::RunVerbsTest {
 protected:
  // The statements one answer runs, and its error text ("" when taken).
  std::pair<std::uint64_t, std::string> counted_answer(const std::string& run_id, const std::string& ask) {
    const std::uint64_t before = statements();
    auto answered = runner().respond(run_id, ask, Json{{"approved", true}}, false, "agent:bob");
    const std::uint64_t run = statements() - before;
    return {run, answered ? "" : answered.error().to_string()};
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
