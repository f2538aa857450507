// The kept journal head an inspection answers from: it must answer exactly
// what the whole journal answers, after later records are folded in, and
// on a memory whose row is missing (written before the row existed) or
// unusable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/journal/run_head.hpp"
#include "run/run_verbs_fixture.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class RunHead : public testing_support::RunVerbsTest {
 protected:
  std::optional<std::string> kept(const std::string& run_id) {
    auto row = facade_->with_store([&](store::Kelno& s) { return s.meta_get(journal::run_head_key("team", run_id)); });
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  void keep(const std::string& run_id, const std::optional<std::string>& text) {
    const std::string key = journal::run_head_key("team", run_id);
    auto done = facade_->with_store([&](store::Kelno& s) { return text ? s.meta_put(key, *text) : s.meta_delete(key); });
    ASSERT_TRUE(done);
  }

  // The inspection beside what the whole journal says.
  void expect_journal_answers(const std::string& run_id) {
    auto report = runner().inspect(run_id);
    ASSERT_TRUE(report) << report.error().to_string();
    const journal::JournalView v = view(run_id);
    ASSERT_FALSE(v.checkpoints.empty());
    const Json state = v.newest_state().value();
    EXPECT_EQ(report->checkpoints, v.checkpoints.size());
    EXPECT_EQ(report->journal_entries, v.entries.size());
    EXPECT_EQ(report->superstep, state.at("superstep"));
    EXPECT_EQ(report->spent, state.at("spent"));
    EXPECT_EQ(report->pending_asks, state.at("pending_asks"));
    EXPECT_EQ(report->pause.has_value(), v.pauses.open.has_value() && report->phase != Json("finished"));
  }
};

TEST_F(RunHead, AnswersAsTheWholeJournalAsTheRunGoesOnAndWithoutAUsableRow) {
  const core::Hash wf = plan({"a", "b", "c"});
  executor_->hook = [&](const std::string& tool) {
    if (tool == "a") {
      EXPECT_TRUE(runner().pause("r1", "agent:me", "look first"));
    }
  };
  auto session = runner().start(wf, "r1", Json::object(), RunOptions{});
  executor_->hook = nullptr;
  ASSERT_TRUE(session) << session.error().to_string();

  // Paused at the boundary: the first inspection keeps the head.
  expect_journal_answers("r1");
  auto paused = runner().inspect("r1");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->phase, Json("paused"));
  const std::optional<std::string> first = kept("r1");
  ASSERT_TRUE(first);

  // Resumed to its end: only the records after the kept head are folded.
  auto resumed = runner().resume_run("r1", RunOptions{}, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  expect_journal_answers("r1");
  auto finished = runner().inspect("r1");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->phase, Json("finished"));
  EXPECT_FALSE(finished->pause);
  EXPECT_NE(kept("r1"), first);

  // A memory written before the row existed, a row of another form, a row
  // that does not read: each is folded anew from the journal and answers
  // the same.
  const std::string whole = inspect_report_json(*finished);
  for (const std::optional<std::string>& row :
       {std::optional<std::string>(), std::optional<std::string>(R"({"form":0})"), std::optional<std::string>("{")}) {
    keep("r1", row);
    auto again = runner().inspect("r1");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(inspect_report_json(*again), whole) << (row ? *row : "no row");
  }
}

// The drive keeps the head at every checkpoint, so a first inspection has
// only the records after the newest one to fold. What it keeps must be what
// a fold of the whole journal keeps, whatever was journaled beside the
// drive (a pause request, a steering input, an answer), and a run whose row
// is gone (a memory written before the drive kept it) is folded anew and
// kept again by its next drive.
TEST_F(RunHead, TheDriveKeepsWhatAWholeFoldKeeps) {
  struct Case {
    const char* run_id;
    std::vector<std::string> nodes;
    std::vector<std::string> clients;
    const char* during;  // a verb called while node "a" runs
    bool nothing_after;  // no record follows the run's last checkpoint
  };
  const Case cases[] = {
      {"done", {"a", "b", "c"}, {}, "", true},
      {"steered", {"a", "b", "c"}, {}, "input", true},
      {"asks", {"a", "b", "ok"}, {"ok"}, "", true},
      {"paused", {"a", "b", "c"}, {}, "pause", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    const core::Hash wf = plan(c.nodes, c.clients);
    const std::string during = c.during;
    executor_->hook = [&](const std::string& tool) {
      if (tool != "a") return;
      if (during == "pause") {
        EXPECT_TRUE(runner().pause(c.run_id, "agent:me", "look first"));
      } else if (during == "input") {
        EXPECT_TRUE(runner().input(c.run_id, "steer left", "agent:me"));
      }
    };
    auto session = runner().start(wf, c.run_id, Json::object(), RunOptions{});
    executor_->hook = nullptr;
    ASSERT_TRUE(session) << session.error().to_string();

    const std::optional<std::string> by_drive = kept(c.run_id);
    ASSERT_TRUE(by_drive) << "the drive kept no head";
    auto first = runner().inspect(c.run_id);
    ASSERT_TRUE(first) << first.error().to_string();
    const std::optional<std::string> by_first = kept(c.run_id);
    expect_journal_answers(c.run_id);

    keep(c.run_id, std::nullopt);
    auto whole = runner().inspect(c.run_id);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(inspect_report_json(*first), inspect_report_json(*whole));
    EXPECT_EQ(by_first, kept(c.run_id));
    if (c.nothing_after) {
      EXPECT_EQ(by_drive, kept(c.run_id));
    }
  }

  // The parked run answered and resumed without its row: the resumed drive
  // folds the journal once and keeps the head again, and the inspection
  // that follows answers as the whole journal does.
  answer("asks", Json{{"ok", true}});
  keep("asks", std::nullopt);
  auto resumed = runner().resume_run("asks", RunOptions{}, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  const std::optional<std::string> by_resume = kept("asks");
  ASSERT_TRUE(by_resume);
  auto after = runner().inspect("asks");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Json("finished"));
  expect_journal_answers("asks");
  keep("asks", std::nullopt);
  auto again = runner().inspect("asks");
  ASSERT_TRUE(again);
  EXPECT_EQ(inspect_report_json(*after), inspect_report_json(*again));
  EXPECT_EQ(by_resume, kept("asks"));
}

TEST_F(RunHead, ARunWithoutJournalKeepsNoHead) {
  const core::Hash wf = plan({"a"});
  auto session = runner().start(wf, "r1", Json::object(), RunOptions{});
  ASSERT_TRUE(session);
  auto report = runner().inspect("nosuch");
  EXPECT_FALSE(report);
  EXPECT_FALSE(kept("nosuch"));
}

}  // namespace
}  // namespace kelno::run::runner
