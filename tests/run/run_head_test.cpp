// The journal head an inspection answers from, carried by the run's newest
// checkpoint: it must answer exactly what the whole journal answers, after
// later records are folded in, whatever a meta row of the memory says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/journal/run_head.hpp"
#include "run/run_verbs_fixture.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class RunHead : public testing_support::RunVerbsTest {
 protected:
  // What an inspection starts from beside the fold of the whole journal,
  // and that fold beside the head of the loaded view verification uses.
  void expect_whole_fold(const std::string& run_id) {
    auto difference = facade_->with_store([&](store::Kelno& s) -> core::Result<std::string> {
      KELNO_TRY(journal::RunHead shown, journal::run_head(s, "team", run_id));
      KELNO_TRY(journal::RunHead whole, journal::whole_head(s, "team", run_id));
      KELNO_TRY(journal::JournalView loaded, journal::load(s, "team", run_id));
      KELNO_TRY(journal::RunHead viewed, journal::view_head(loaded));
      EXPECT_EQ(journal::head_difference(viewed, whole), "");
      EXPECT_EQ(viewed.seq, whole.seq);
      EXPECT_EQ(viewed.newest_superstep, whole.newest_superstep);
      return journal::head_difference(shown, whole);
    });
    ASSERT_TRUE(difference) << difference.error().to_string();
    EXPECT_EQ(*difference, "");
  }

  std::int64_t newest_checkpoint_seq(const std::string& run_id) {
    auto newest = facade_->with_store([&](store::Kelno& s) {
      return store::run_grains_of_kind_newest(s, "team", run_id, core::GrainType::State, std::nullopt, 1);
    });
    EXPECT_TRUE(newest && newest->size() == 1);
    return newest && !newest->empty() ? newest->front().seq : -1;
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

TEST_F(RunHead, AnswersAsTheWholeJournalAsTheRunGoesOnWhateverAMetaRowSays) {
  const core::Hash wf = plan({"a", "b", "c"});
  executor_->hook = [&](const std::string& tool) {
    if (tool == "a") {
      EXPECT_TRUE(runner().pause("r1", "agent:me", "look first"));
    }
  };
  auto session = runner().start(wf, "r1", Json::object(), RunOptions{});
  executor_->hook = nullptr;
  ASSERT_TRUE(session) << session.error().to_string();

  // Paused at the boundary: the pause facts follow the newest checkpoint.
  expect_journal_answers("r1");
  auto paused = runner().inspect("r1");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->phase, Json("paused"));
  expect_whole_fold("r1");

  // Resumed to its end: the head the last checkpoint carries is moved on
  // by the records after it.
  auto resumed = runner().resume_run("r1", RunOptions{}, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  expect_journal_answers("r1");
  auto finished = runner().inspect("r1");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->phase, Json("finished"));
  EXPECT_FALSE(finished->pause);

  expect_whole_fold("r1");

  // A meta row of the name and form that builds before this one kept the
  // head in is not read: whatever it says, the inspection is the journal's.
  const std::string whole = inspect_report_json(*finished);
  const std::string key = "run_head:[\"team\",\"r1\"]";
  for (const char* row : {R"({"checkpoints":99,"entries":99,"form":1,"newest":null,"newest_superstep":0,)"
                          R"("pauses":{"open":null,"paused":false,"paused_at":0,"paused_superstep":0,"requests":0},)"
                          R"("seq":1000000,"summary":{"phase":"Idle"}})",
                          "{"}) {
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return s.meta_put(key, row); }));
    auto again = runner().inspect("r1");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(inspect_report_json(*again), whole) << row;
  }
}

// Every checkpoint the drive writes carries the head before it, so a first
// inspection has only the records after the newest one to fold. What that
// gives must be what a fold of the whole journal gives, whatever was
// journaled beside the drive (a pause request, a steering input, an
// answer), before and after the run is resumed.
TEST_F(RunHead, TheCarriedHeadFoldsToWhatTheWholeJournalDoes) {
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

    expect_journal_answers(c.run_id);
    expect_whole_fold(c.run_id);
    const journal::JournalView v = view(c.run_id);
    ASSERT_FALSE(v.checkpoints.empty());
    // The newest checkpoint carries a head, and only the records after it
    // (none when nothing follows the run's last checkpoint) are folded.
    auto carried = facade_->with_store([&](store::Kelno& s) -> core::Result<bool> {
      KELNO_TRY(auto grain, store::get_stored(s, v.checkpoints.back().hash));
      const Json* context = grain.find("context");
      return context != nullptr && context->contains("head");
    });
    ASSERT_TRUE(carried);
    EXPECT_TRUE(*carried);
    EXPECT_EQ(v.last_seq == newest_checkpoint_seq(c.run_id), c.nothing_after);
  }

  // The parked run answered and resumed: the resumed drive starts from the
  // head its newest checkpoint carries, and the inspection that follows
  // answers as the whole journal does.
  answer("asks", Json{{"ok", true}});
  expect_whole_fold("asks");
  auto resumed = runner().resume_run("asks", RunOptions{}, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  auto after = runner().inspect("asks");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Json("finished"));
  expect_journal_answers("asks");
  expect_whole_fold("asks");
}

TEST_F(RunHead, ARunWithoutJournalHasNoInspection) {
  const core::Hash wf = plan({"a"});
  auto session = runner().start(wf, "r1", Json::object(), RunOptions{});
  ASSERT_TRUE(session);
  auto report = runner().inspect("nosuch");
  EXPECT_FALSE(report);
}

}  // namespace
}  // namespace kelno::run::runner
