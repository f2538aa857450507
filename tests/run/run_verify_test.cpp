/*
 * Checks that verifying a run replays its journal and accepts just the states the replay itself
 * reaches. Most tests drive a run through the fixture's runner, with its fake executor and clock,
 * then either ask the runner to verify the stored run or hand verify_journal a copy of the journal
 * with one thing changed. Edits to such a copy never reach the store, while erased checkpoints,
 * forged results and false heads are written to it and read back. The last tests cover runs that
 * cannot be verified and forks, whose verification starts from the seed checkpoint. Expected
 * verdicts and refusals are mostly compared as exact text, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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
#include "run/run_verbs_fixture.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/runner.hpp"
#include "run/runner/verify_replay.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/step_context.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using executor::ExecResult;

using testing_support::FakeExecutor;
using testing_support::FixedClock;

// Adds the means to call verify_journal directly. Tests that verify the stored run use the runner;
// tests that edit a journal in memory need the environment the runner would otherwise build.
class Verify : public testing_support::RunVerbsTest {
 protected:
  // What verification replays a run of `wf` with: its manifest, its plan
  // and the step environment made from them (which points at the plan).
  struct Replay {
    // The environment refers to the plan beside it, so a Replay is filled in place and should stay
    // where it is: a copy's env would still point at the first one's plan.
    manifest::RunManifest manifest;
    run_core::PlanGraph plan;
    run_core::step::StepEnv env;
  };
  // Returns nothing and fills `out` because the ASSERT macros can only leave a void function. A
  // failure here ends just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE
  // before they use `out`.
  void replay_of(const core::Hash& wf, std::string_view run_id, Replay& out) {
    auto m = runner().load_manifest(run_id);
    ASSERT_TRUE(m);
    auto graph = runner().load_plan(wf);
    ASSERT_TRUE(graph);
    auto schemas = shadow::arg_schemas_for(*facade_, m->pinned);
    ASSERT_TRUE(schemas);
    out.manifest = std::move(*m);
    out.plan = std::move(*graph);
    // Built last, from the members of `out` and not from the locals, which have been moved from
    // and die with this call.
    out.env = step_env_for(out.plan, out.manifest, *schemas, {});
  }
};

// Keys of the stored object come first, in key order, then the keys that only the replayed one
// has. With stored {a, c} and replayed {b} the detail therefore runs a, c, b. A key missing on one
// side shows as ∅, equal objects give an empty detail, and a pair that is not two objects gets one
// fixed sentence.
TEST(DiffFields, ListsEachDifferingKeyOnce) {
  struct Case {
    Json stored, replayed;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Json{{"a", 1}, {"b", 2}}, Json{{"a", 1}, {"b", 3}}, "b: stored=2 replayed=3"},
      {Json{{"b", 1}}, Json{{"a", Json{{"y", 1}, {"x", 2}}}, {"b", 1}}, R"(a: stored=∅ replayed={"x":2,"y":1})"},
      {Json{{"a", 1}, {"c", "x"}}, Json{{"b", true}}, R"(a: stored=1 replayed=∅; c: stored="x" replayed=∅; b: stored=∅ replayed=true)"},
      {Json{{"a", 1}}, Json{{"a", 1}}, ""},
      {Json::array(), Json::object(), "state shape differs"},
      {Json::object(), nullptr, "state shape differs"},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_fields(c.stored, c.replayed), c.detail) << c.stored.dump();
}

// A finished run yields one step per checkpoint, in the same order, and only the last step's
// verdict carries the word "terminal".
TEST_F(Verify, ACompletedRunVerifiesCheckpointByCheckpointAndItsTerminalRow) {
  const core::Hash wf = plan({"a", "b", "c"});
  ASSERT_TRUE(runner().start(wf, "r1", Json{{"q", 1}}, RunOptions{}));
  auto report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->verified) << verify_report_json(*report);
  const journal::JournalView v = view("r1");
  ASSERT_EQ(report->steps.size(), v.checkpoints.size());
  // Stops one short of the end, since the last verdict has its own wording. Writing i + 1 < size,
  // not i < size - 1, keeps an empty list from wrapping the unsigned bound.
  for (std::size_t i = 0; i + 1 < report->steps.size(); ++i) {
    EXPECT_EQ(report->steps[i].verdict, "checkpoint " + v.checkpoints[i].hash.to_hex() + " journal-consistent");
  }
  EXPECT_EQ(report->steps.back().verdict,
            "terminal checkpoint " + v.checkpoints.back().hash.to_hex() + " journal-consistent");
}

// Edits copies of one run's journal, each read afresh, so that no edit carries over into the next
// comparison.
TEST_F(Verify, EditedStoredStatesDivergeAndStopTheComparison) {
  const core::Hash wf = plan({"a", "b"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  Replay replay;
  ASSERT_NO_FATAL_FAILURE(replay_of(wf, "r1", replay));
  const run_core::step::StepEnv& env = replay.env;
  const manifest::RunManifest* m = &replay.manifest;

  // One field edited: the verdict names it with both values.
  journal::ReplayJournal edited = replay_journal("r1");
  // Two rows are needed for the single step expected below to show that the comparison stopped:
  // with one row there would be nothing left to skip.
  ASSERT_GE(edited.view.checkpoints.size(), 2u);
  // Taken before the edit, because the verdict must quote the value the replay arrives at, which
  // is the one first stored.
  const Json clock = edited.view.checkpoints[0].stored["clock_ms"];
  edited.view.checkpoints[0].stored["clock_ms"] = 7;
  auto report = verify_journal(env, *m, edited, "r1");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->steps.size(), 1u);
  EXPECT_FALSE(report->verified);
  EXPECT_EQ(report->steps[0].verdict, "checkpoint " + edited.view.checkpoints[0].hash.to_hex() +
                                          " DIVERGES from replay (RUN-E009): clock_ms: stored=7 replayed=" +
                                          clock.dump());

  // The right state under another superstep: an empty detail.
  journal::ReplayJournal renumbered = replay_journal("r1");
  // Only the row's number moves and its state stays equal, so the field comparison has nothing to
  // name and the verdict ends right after its colon.
  renumbered.view.checkpoints[0].superstep += 5;
  report = verify_journal(env, *m, renumbered, "r1");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->steps.size(), 1u);
  EXPECT_TRUE(report->steps[0].verdict.ends_with("DIVERGES from replay (RUN-E009): ")) << report->steps[0].verdict;

  // The iteration cap ends a replay that has not finished.
  report = verify_journal(env, *m, replay_journal("r1"), "r1", 1);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->verified);
  EXPECT_EQ(report->steps.back().verdict, "replay did not terminate");
  EXPECT_FALSE(report->steps.back().ok);
}

// A row stored as the patch from the row before is compared by its patch
// first: a patch written another way that rebuilds the same state still
// matches, and one that changes the state diverges, naming the member.
TEST_F(Verify, PatchedRowsDivergeOnlyWhenTheStateTheyRebuildDoes) {
  const core::Hash wf = plan({"a", "b", "c", "d"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  Replay replay;
  ASSERT_NO_FATAL_FAILURE(replay_of(wf, "r1", replay));
  const run_core::step::StepEnv& env = replay.env;
  const manifest::RunManifest* m = &replay.manifest;
  // Kept unedited: both variants below are copied from it, and the expected verdict takes its
  // checkpoint hash from it.
  const journal::ReplayJournal stored = replay_journal("r1");
  // The search starts at row 1 because the first row has no row before it to be a patch from.
  std::size_t row = 1;
  while (row < stored.view.checkpoints.size() && !stored.view.checkpoints[row].patch) ++row;
  // Without this check a journal holding no patches would have the edits below index past the last
  // checkpoint.
  ASSERT_LT(row, stored.view.checkpoints.size()) << "no checkpoint is stored as a patch";

  journal::ReplayJournal same = stored;
  // Within a patch, "{}" holds the changes to an object's members and "=" sets a value outright.
  // Setting run_id to the "r1" it already has alters the patch but not the state it rebuilds.
  same.view.checkpoints[row].stored["{}"]["run_id"] = Json{{"=", "r1"}};
  auto report = verify_journal(env, *m, same, "r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->verified) << verify_report_json(*report);

  journal::ReplayJournal edited = stored;
  // The same form of edit, now with a value that does change the rebuilt state.
  edited.view.checkpoints[row].stored["{}"]["run_id"] = Json{{"=", "r2"}};
  report = verify_journal(env, *m, edited, "r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->verified);
  // The rows before the edited one still pass and nothing after it is compared, so an edit at row
  // 2, for instance, leaves three steps.
  ASSERT_EQ(report->steps.size(), row + 1);
  EXPECT_EQ(report->steps[row].verdict, "checkpoint " + stored.view.checkpoints[row].hash.to_hex() +
                                            " DIVERGES from replay (RUN-E009): run_id: stored=\"r2\" replayed=\"r1\"");
}

// Verifies the same run three times: parked, answered but not resumed, and finished. The first two
// pass although the run has no end yet, and their last verdict says how far the check reached.
TEST_F(Verify, AParkedRunVerifiesUpToTheParkAndAcrossItsResume) {
  const core::Hash wf = plan({"a", "approve", "c"}, {"approve"});
  auto parked = runner().start(wf, "r1", Json::object(), RunOptions{});
  ASSERT_TRUE(parked) << parked.error().to_string();
  ASSERT_TRUE(std::holds_alternative<RunSession::Parked>(parked->value));
  auto report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->verified) << verify_report_json(*report);
  EXPECT_EQ(report->steps.back().verdict, "run is parked awaiting a response — verified up to the park");

  // Answered and not yet resumed: the answer is the resume's to take.
  answer("r1", Json{{"approved", true}});
  report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->verified) << verify_report_json(*report);
  EXPECT_EQ(report->steps.back().verdict,
            "run awaits its resume to take the answers or results journaled after its newest checkpoint — verified "
            "up to that checkpoint");
  // The resume takes the journaled answer, so the run now finishes and the replay has to pass
  // through the park and the answer to reach its end.
  auto resumed = runner().resume_run("r1", RunOptions{}, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  ASSERT_TRUE(std::holds_alternative<RunSession::Finished>(resumed->value));
  EXPECT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");
}

// A cancel must replay from the point where the run took notice of it, whether the marker came
// during a tool call or while the run was parked.
TEST_F(Verify, ACanceledRunVerifiesThroughItsCancel) {
  // The marker lands while a tool is in flight, in the first superstep or
  // in a later one.
  for (const std::string when : {"a", "b"}) {
    // Each round gets its own run id, so the marker and the journal of one round do not touch the
    // other's.
    const std::string run_id = "r-" + when;
    const core::Hash wf = plan({"a", "b", "c"});
    // The hook writes the marker from inside the named tool's execution, which is what puts it in
    // flight: under way, with no result journaled yet.
    executor_->hook = [&, when, run_id](const std::string& tool) {
      if (tool == when) cancel_marker(run_id);
    };
    auto session = runner().start(wf, run_id, Json::object(), RunOptions{});
    // Cleared before the assertions, since a failing one leaves the test at once and the hook
    // would otherwise stay set.
    executor_->hook = nullptr;
    ASSERT_TRUE(session) << session.error().to_string();
    // A canceled run counts as finished, not parked. The session's text is what tells it from a
    // completed one.
    ASSERT_TRUE(std::holds_alternative<RunSession::Finished>(session->value)) << when;
    EXPECT_TRUE(run_session_json(*session).find("Canceled") != std::string::npos) << run_session_json(*session);
    EXPECT_EQ(verified(run_id).substr(0, 16), R"({"verified":true)") << when << ": " << verified(run_id);
  }

  // Canceled while parked on an ask: the resume drains it.
  const core::Hash wf = plan({"a", "approve", "c"}, {"approve"});
  // The start parks at "approve", so no tool is running when the marker is written and nothing
  // acts on it until the resume.
  ASSERT_TRUE(runner().start(wf, "r-parked", Json::object(), RunOptions{}));
  cancel_marker("r-parked");
  auto drained = runner().resume_run("r-parked", RunOptions{}, true);
  ASSERT_TRUE(drained) << drained.error().to_string();
  EXPECT_TRUE(run_session_json(*drained).find("Canceled") != std::string::npos) << run_session_json(*drained);
  EXPECT_EQ(verified("r-parked").substr(0, 16), R"({"verified":true)") << verified("r-parked");
}

// A run's end is held to what its drive could have written: the end the
// closing leg writes, or the one the next leg writes from the checkpoint
// that decided it (resumed while idle, at its own clock), as a cancel's
// drain cut short after its closing checkpoint and run again a minute
// later writes it. Any other end diverges.
TEST_F(Verify, AnEndIsHeldToTheEndsItsDrivesCouldWrite) {
  // Cancels a parked run to get a real drained end, then swaps that end for four variants: two
  // that a drive could have written and two that none could.
  const core::Hash wf = plan({"a", "approve", "c"}, {"approve"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  cancel_marker("r1");
  ASSERT_TRUE(runner().resume_run("r1", RunOptions{}, true));
  Replay replay;
  ASSERT_NO_FATAL_FAILURE(replay_of(wf, "r1", replay));
  const journal::ReplayJournal drained = replay_journal("r1");
  // The second checkpoint from the end is read below as the one that decided the end, so the
  // journal must reach back past the final row.
  ASSERT_GE(drained.view.checkpoints.size(), 3u);
  // state() gives the whole state even where the row holds only a patch, so its members can be
  // read by name.
  const Json closed = drained.view.state(drained.view.checkpoints.size() - 2).value();
  const Json end = drained.view.newest_state().value();
  const std::uint64_t later = closed["clock_ms"].get<std::uint64_t>() + 60'000;
  Json resumed_later = end;
  // A later leg leaves two marks: paused_at holds the clock of the close, and clock_ms its own
  // time. For a close at 5,000 ms that is paused_at 5,000 and clock_ms 65,000.
  resumed_later["paused_at"] = closed["clock_ms"];
  resumed_later["clock_ms"] = later;
  Json reason_changed = resumed_later;
  // The second element of "cancel" is the reason. Everything else matches the accepted later end,
  // so a failure here can only come from the reason.
  reason_changed["cancel"][1] = "another reason";
  Json clock_moved = end;
  // Moves the clock without setting paused_at, so nothing in the state accounts for the minute
  // that passed.
  clock_moved["clock_ms"] = later;

  struct Case {
    const char* what;
    Json state;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"as the closing leg wrote it", end, true},
      {"as the next leg writes it", resumed_later, true},
      {"the next leg's, its cancel's reason changed", reason_changed, false},
      {"the closing leg's at a later clock, no resume noted", clock_moved, false},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, because the last row is overwritten below.
    journal::ReplayJournal edited = replay_journal("r1");
    journal::CheckpointRow& last = edited.view.checkpoints.back();
    last.stored = c.state;
    // The case supplies a whole state. If the flag stayed set from a patched row, that state would
    // be taken for a patch on the row before.
    last.patch = false;
    // The row's recorded clocks follow the state put into it, so the row agrees with itself and
    // the outcome turns on the state alone.
    last.decisions.clock_open_ms = last.decisions.clock_close_ms = c.state["clock_ms"].get<std::uint64_t>();
    auto report = verify_journal(replay.env, replay.manifest, edited, "r1");
    ASSERT_TRUE(report) << c.what;
    EXPECT_EQ(report->verified, c.verified) << c.what << ": " << verify_report_json(*report);
    // Checked apart from the overall flag, so that a rejected end is known to fail by divergence
    // and not for some other reason.
    EXPECT_EQ(report->steps.back().verdict.find("DIVERGES") == std::string::npos, c.verified) << c.what;
  }
}

// A run its outcome record says finished awaits no resume: when its last
// checkpoints are gone (erased by a build that left no record of it), the
// results journaled after what is left do not make it verify.
TEST_F(Verify, AFinishedRunWhoseLastCheckpointsAreGoneDoesNotVerify) {
  const core::Hash wf = plan({"a", "b", "c"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  const journal::JournalView whole = view("r1");
  // Two checkpoints are erased below and at least one must be left, or the run would fail for
  // having no checkpoints at all.
  ASSERT_GE(whole.checkpoints.size(), 3u);
  // The hashes come from the view loaded before the erasure, so removing one row does not shift or
  // lose the next.
  for (std::size_t i = whole.checkpoints.size() - 2; i < whole.checkpoints.size(); ++i) {
    auto erased =
        facade_->with_store([&](store::Kelno& s) { return store::forget(s, whole.checkpoints[i].hash); });
    ASSERT_TRUE(erased) << erased.error().to_string();
  }
  auto report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->verified) << verify_report_json(*report);
  // The run's own record that it finished decides this. Without it the leftover journal would look
  // like the answered but not yet resumed run above, which does verify.
  EXPECT_TRUE(report->steps.back().verdict.starts_with("the run's outcome record says it finished (completed)"))
      << verify_report_json(*report);
}

// A journal of several pages is read to its end: it verifies whole, and a
// result written over a late effect's own (the last result read wins) makes
// that effect's checkpoint diverge, however far from the first page.
TEST_F(Verify, AJournalOfManyPagesIsReadToItsEnd) {
  std::vector<std::string> nodes;
  // A chain of 40 nodes, n0 to n39, run one after another, makes the journal long and puts n39's
  // effect near its end.
  for (int i = 0; i < 40; ++i) nodes.push_back("n" + std::to_string(i));
  const core::Hash wf = plan(nodes);
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  const journal::JournalView v = view("r1");
  auto grains = facade_->with_store([&](store::Kelno& s) { return store::run_grains(s, "team", "r1", 0, 1024); });
  ASSERT_TRUE(grains);
  ASSERT_GT(grains->size(), 110u);  // more than the pages the replay reads at once

  auto report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->verified) << verify_report_json(*report);
  EXPECT_EQ(report->steps.size(), v.checkpoints.size());

  // n39 is the last node of the chain, so its result lies as far from the first page as this plan
  // allows.
  const auto last = std::find_if(v.entries.begin(), v.entries.end(),
                                 [](const auto& entry) { return entry.first.node == "n39"; });
  ASSERT_NE(last, v.entries.end());
  ASSERT_TRUE(last->second.result_hash);
  auto m = runner().load_manifest("r1");
  ASSERT_TRUE(m);
  const run_core::EffectOutcome forged = run_core::EffectOutcome::Success{Json{{"forged", true}}, {}};
  // The forged result keeps the real effect's key, executor and superstep, so only its content
  // differs. back() is n39's executor, since the executors are in node order.
  core::Tool result = journal::result_tool("team", "r1", wf, last->first, manifest::executors(*m).back(), forged,
                                           last->second.superstep, static_cast<std::int64_t>(clock_->now_ms()),
                                           "agent:me");
  // Written over the real result's hash, whereas an ordinary answer is written over the intent's,
  // so the effect ends up with two results in turn.
  ASSERT_TRUE(facade_->with_store(
      [&](store::Kelno& s) { return journal::write_result(s, *last->second.result_hash, result); }));

  report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->verified);
  // Looks for the first failed step instead of assuming the last one, then ties it to the
  // superstep of the forged effect.
  const auto diverged = std::find_if(report->steps.begin(), report->steps.end(),
                                     [](const VerifyStep& step) { return !step.ok; });
  ASSERT_NE(diverged, report->steps.end()) << verify_report_json(*report);
  EXPECT_EQ(diverged->superstep, last->second.superstep);
  EXPECT_NE(diverged->verdict.find("DIVERGES from replay (RUN-E009): context: stored="), std::string::npos)
      << diverged->verdict;
}

// A checkpoint whose carried head is not the journal's (a writer's fault:
// no host write can store a checkpoint) makes an inspection say what the
// journal does not; verification says so with a failed step of its own.
TEST_F(Verify, ACarriedHeadThatIsNotTheJournalsFailsTheVerification) {
  const core::Hash wf = plan({"a", "b"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  // Establishes that the run verifies before the extra row is written, so the later failure can
  // only come from that row.
  ASSERT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");
  const journal::JournalView v = view("r1");
  const journal::CheckpointRow& last = v.checkpoints.back();
  const std::uint64_t entries = v.entries.size();
  // Appends a checkpoint that repeats the newest state and decisions and follows the last row. Its
  // one falsehood is a head claiming three more entries than the journal holds. KELNO_TRY returns
  // early with the error, which the assertion after the lambda reports.
  auto written = facade_->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
    KELNO_TRY(const journal::RunHead before, journal::run_head(s, "team", "r1"));
    KELNO_TRY(const Json state, v.newest_state());
    Json head = journal::carried_head(before, state);
    head["entries"] = before.entries + 3;
    return journal::write_checkpoint(s, "team", "r1", state, last.decisions,
                                     static_cast<std::int64_t>(clock_->now_ms()), last.hash, "agent:me", &head);
  });
  ASSERT_TRUE(written) << written.error().to_string();
  auto shown = runner().inspect("r1");
  ASSERT_TRUE(shown) << shown.error().to_string();
  // Confirms that an inspection takes its count from the carried head. If it counted the journal
  // instead, the false head would go unseen and the check below would prove nothing.
  ASSERT_EQ(shown->journal_entries, entries + 3);

  auto report = runner().verify("r1");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->verified);
  ASSERT_FALSE(report->steps.empty());
  const VerifyStep& step = report->steps.back();
  EXPECT_FALSE(step.ok);
  EXPECT_EQ(step.superstep, last.superstep);
  EXPECT_EQ(step.verdict, "the head an inspection shows disagrees with the journal: journal_entries: " +
                              std::to_string(entries + 3) + "\xE2\x89\xA0" + std::to_string(entries));
}

// Separates two outcomes: a known run with nothing to compare gives a report with a failed step,
// while an unknown run or one of another namespace gives an error and no report.
TEST_F(Verify, ARunWithoutCheckpointsOrInAnotherNamespaceIsNotVerified) {
  const core::Hash wf = plan({"a"});
  // Stopping right after an intent makes the start fail once the run is on record but before its
  // first checkpoint, which is the state wanted here.
  RunOptions crash;
  crash.crash_point = CrashPoint::AfterIntent;
  crash.crash_at = 1;
  ASSERT_FALSE(runner().start(wf, "r1", Json::object(), crash));
  EXPECT_EQ(verified("r1"), R"({"verified":false,"steps":[{"superstep":0,"verdict":"no checkpoints — nothing to verify","ok":false}]})");
  EXPECT_EQ(verified("nope"), "RUN-E010: checkpoint does not match the run manifest: no manifest link for run 'nope'");
  // Shares the memory with the fixture's runner, so the run is there to be found and the refusal
  // rests on the namespace alone.
  Runner elsewhere("other", "agent:me", facade_, clock_, executor_, nullptr, nullptr);
  auto refused = elsewhere.verify("r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "RUN-E012: not authorized: run 'r1' belongs to namespace 'team', not 'other'");
}

TEST_F(Verify, AForkContinuesFromAClosedCheckpointAndIsVerifiedFromItsSeed) {
  const core::Hash wf = plan({"a", "b", "c"});
  ASSERT_TRUE(runner().start(wf, "base", Json{{"q", 1}}, RunOptions{}));
  struct Refusal {
    std::optional<std::uint64_t> at;
    std::string new_id;
    std::string text;
  };
  // With no superstep given a fork starts from the newest checkpoint, which in a finished run is
  // the terminal one. The other rows name a superstep that was never reached, an id already taken
  // and an empty id.
  const std::vector<Refusal> refusals = {
      {std::nullopt, "f0",
       "RUN-E016: journal tainted: base checkpoint is terminal (Completed) — time-travel forks pick an earlier "
       "superstep (at_superstep=N)"},
      {99, "f0", "RUN-E010: checkpoint does not match the run manifest: run 'base' has no checkpoint at superstep 99"},
      {1, "base", "RUN-E016: journal tainted: run 'base' already exists — fork ids must be fresh"},
      {1, "", "RUN-E020: store failure: VAL-E001: validation error: run_id must be non-empty"},
  };
  for (const Refusal& r : refusals) {
    auto refused = runner().fork("base", r.at, r.new_id, std::nullopt, RunOptions{});
    ASSERT_FALSE(refused) << r.text;
    EXPECT_EQ(refused.error().to_string(), r.text);
  }
  // Two of the refusals asked for "f0", and neither may leave a manifest behind that would make
  // the id look used.
  EXPECT_FALSE(runner().load_manifest("f0"));

  auto seed = runner().fork("base", 1, "f1", std::nullopt, RunOptions{});
  ASSERT_TRUE(seed) << seed.error().to_string();
  auto m = runner().load_manifest("f1");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->fork_of);
  EXPECT_EQ(m->fork_of->base_superstep, 1u);
  const std::string base_checkpoint = m->fork_of->base_checkpoint;
  // The fork's origin is also stored as a fact of its own, written as the base run's id, an @ sign
  // and the checkpoint's hash, and must agree with the manifest.
  auto lineage = facade_->with_store([](store::Kelno& s) { return store::latest(s, "agent:harness", "run:f1", "mg:fork_of"); });
  ASSERT_TRUE(lineage && *lineage);
  EXPECT_EQ((*lineage)->get_str("object"), "base@" + base_checkpoint);
  // Before its first resume a fork has just its seed, so verification checks the link to the base
  // checkpoint and reports a single passing step at the base's superstep.
  EXPECT_EQ(verified("f1"), R"({"verified":true,"steps":[{"superstep":1,"verdict":"fork seed checkpoint )" +
                                seed->to_hex() + " chains to base " + base_checkpoint +
                                R"( — the fork has not executed yet","ok":true}]})");

  // The claim row of a fork id that lost the race refuses the second fork.
  ASSERT_TRUE(facade_->with_store([](store::Kelno& s) { return s.meta_cas("runclaim:f2", std::nullopt, "other"); }));
  // "f2" has a claim row but no manifest, so this refusal shows that the claim alone is enough to
  // take an id.
  auto lost = runner().fork("base", 1, "f2", std::nullopt, RunOptions{});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "RUN-E016: journal tainted: run 'f2' already exists — fork ids must be fresh");

  auto resumed = runner().resume_run("f1", RunOptions{}, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(run_session_json(*resumed), R"({"finished":"Completed","run_id":"f1"})");
  EXPECT_EQ(verified("f1").substr(0, 16), R"({"verified":true)") << verified("f1");
}

// With no superstep given the fork would start at the park, where an ask is still open, and is
// refused. Superstep 1 closed before the ask, so forking there works.
TEST_F(Verify, AForkOfARunParkedOnAnAskNeedsAClosedSuperstep) {
  const core::Hash wf = plan({"a", "approve", "c"}, {"approve"});
  ASSERT_TRUE(runner().start(wf, "base", Json::object(), RunOptions{}));
  auto refused = runner().fork("base", std::nullopt, "f1", std::nullopt, RunOptions{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().ends_with(
      "parked mid-superstep — v1 forks only from closed supersteps (respond or pick another)"))
      << refused.error().to_string();
  // Reuses the refused id, which also shows that the refusal did not claim it.
  EXPECT_TRUE(runner().fork("base", 1, "f1", std::nullopt, RunOptions{}));
}

}  // namespace
}  // namespace kelno::run::runner
