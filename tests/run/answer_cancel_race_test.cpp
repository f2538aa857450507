// An answer, a resume and a cancel of one run, in every order a verb can
// be overtaken in: each verb stops at its step hook (its journal read, before
// it takes the run's lease, or a drive's read of the newest checkpoint before
// its write) while another verb runs whole, from another thread of the handle
// or, on PostgreSQL, from a second handle on the schema under another
// principal (another process, as far as the lease and the store can tell).
// Whatever the order, each superstep keeps one checkpoint, the checkpoints
// form one chain, the run ends in one outcome, and the journal verifies. On
// a memory file and on PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "run/journal/recorded_outcome.hpp"
#include "run/journal/run_records.hpp"
#include "run/runner/driver_records.hpp"
#include "run/run_verbs_fixture.hpp"
#include "run/runner/effect_helpers.hpp"
#include "store/edges/run_reads.hpp"
#include "store/open.hpp"
#include "store/pg_test_server.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/machinery_record.hpp"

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

  // Another memory, empty, in place of the test's: a case of a table
  // starts from nothing of the case before.
  void fresh_memory() {
    facade_.reset();
    executor_ = std::make_shared<run::testing_support::FakeExecutor>();
    if (GetParam() == Backend::File) {
      auto store = dir_.open("m" + std::to_string(++memories_) + ".db");
      ASSERT_TRUE(store);
      facade_ = cal::KelnoFacade::with_session(std::move(store), "team", "agent:me");
      return;
    }
    pgt::run_outside("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    schema_ = pgt::fresh_schema("race");
    auto store = store::open_postgres_internal(pgt::server_url(), schema_, std::nullopt, store::TelemetryMode::Off);
    ASSERT_TRUE(store) << store.error().to_string();
    facade_ = cal::KelnoFacade::with_session(std::move(*store), "team", "agent:me");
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
    shape += chain_breaks();
    const std::string report = verified("r1");
    if (report.find("\"verified\":true") == std::string::npos) shape += "| " + report;
    return shape;
  }

  // The checkpoints in the order they were stored, each deriving from the
  // one stored before it: "" for one chain, else where it forks.
  std::string chain_breaks() {
    auto grains = facade_->with_store([&](store::Kelno& s) { return store::run_grains(s, "team", "r1", 0, 500); });
    if (!grains) return "| " + grains.error().to_string();
    std::optional<std::string> before;
    std::string breaks;
    for (const store::RunGrain& g : *grains) {
      if (g.grain.get_bool("checkpoint") != std::optional(true)) continue;
      const std::optional<std::string_view> from = g.grain.get_str("derived_from");
      if (before && from != std::optional<std::string_view>(*before)) {
        breaks += "| checkpoint " + g.grain.hash.to_hex().substr(0, 8) + " of superstep " +
                  std::to_string(g.grain.get_u64("superstep").value_or(0)) + " does not follow " +
                  before->substr(0, 8) + " ";
      }
      before = g.grain.hash.to_hex();
    }
    return breaks;
  }

  // A runner on a second handle of the schema, under another principal:
  // its drives hold the lease as another process's would, and its writes
  // go through another connection.
  Runner other_process() {
    auto second = store::open_postgres_internal(pgt::server_url(), schema_, std::nullopt, store::TelemetryMode::Off);
    EXPECT_TRUE(second) << second.error().to_string();
    return Runner("team", "agent:ops", cal::KelnoFacade::with_session(std::move(*second), "team", "agent:me"), clock_,
                  executor_, nullptr, nullptr);
  }

  std::string schema_;
  int memories_ = 0;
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

// ---- a journal holding a second history of the run ----

// What a writer that lost one of the races above would have added had the
// compare-and-write not refused it, written directly beside the drive's own
// records: the replay can follow one history through such a journal, so the
// verification must see the second one.
TEST_P(AnswerCancelRace, AJournalHoldingASecondHistoryOfTheRunDoesNotVerify) {
  using Damage = std::function<core::Result<void>(store::Kelno&, const journal::JournalView&)>;
  // A copy of row `of` (its clock moved on, so that it is a grain of its
  // own) deriving from `from`, at `of`'s superstep.
  auto checkpoint_like = [](std::size_t of, std::function<std::optional<core::Hash>(const journal::JournalView&)> from) {
    return [of, from](store::Kelno& s, const journal::JournalView& v) -> core::Result<void> {
      const std::size_t row = of == SIZE_MAX ? v.checkpoints.size() - 1 : of;
      KELNO_TRY(const Json state, v.state(row));
      run_core::DecisionRecord record = v.checkpoints[row].decisions;
      record.clock_close_ms += 1;
      KELNO_TRY_VOID(journal::write_checkpoint(s, "team", "r1", state, record, 1'000'000, from(v), "agent:me"));
      return {};
    };
  };
  const auto newest = SIZE_MAX;
  struct Case {
    const char* name;
    bool finished;  // the run answered and resumed to its end first
    Damage damage;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a second checkpoint of the park's superstep, from the same predecessor", true,
       checkpoint_like(1, [](const auto& v) { return v.checkpoints[1].derives_from; }),
       "is a second checkpoint after"},
      {"a second terminal checkpoint, from the same predecessor", true,
       checkpoint_like(newest, [](const auto& v) { return v.checkpoints.back().derives_from; }),
       "is a second checkpoint after"},
      {"a checkpoint deriving from no checkpoint", false,
       checkpoint_like(newest, [](const auto&) { return std::optional<core::Hash>(); }), "derives from no checkpoint"},
      {"a checkpoint deriving from the run's first, not its newest", true,
       checkpoint_like(newest, [](const auto& v) { return std::optional(v.checkpoints.front().hash); }),
       "not from the checkpoint before it"},
      {"a checkpoint after the run's end", true,
       checkpoint_like(newest, [](const auto& v) { return std::optional(v.checkpoints.back().hash); }),
       "stored after the terminal checkpoint"},
      {"a second outcome record", true,
       [](store::Kelno& s, const journal::JournalView& v) -> core::Result<void> {
         KELNO_TRY(const Json newest_state, v.newest_state());
         auto state = run_core::read_scheduler_state(newest_state);
         if (!state) return std::unexpected(core::KelnoError::validation(state.error().to_string()));
         state->clock_ms += 1;
         const core::Observation ending =
             run_outcome_record("r1", core::Hash(core::Hash::Bytes{}), run_core::RunOutcome::Completed{}, *state,
                                "agent:me");
         store::MachineryWrite machinery;
         KELNO_TRY_VOID(store::add_dyn_if_novel(s, ending));
         return {};
       },
       "2 outcome records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_memory();
    const std::string ask = parked();
    if (c.finished) {
      std::vector<std::string> refusals;
      respond(runner(), ask, refusals);
      resume(runner(), refusals);
      ASSERT_TRUE(refusals.empty()) << refusals.front();
    }
    ASSERT_NE(verified("r1").find("\"verified\":true"), std::string::npos) << verified("r1");
    const journal::JournalView before = view("r1");
    auto damaged = facade_->with_store([&](store::Kelno& s) { return c.damage(s, before); });
    ASSERT_TRUE(damaged) << damaged.error().to_string();
    const std::string report = verified("r1");
    EXPECT_NE(report.find("\"verified\":false"), std::string::npos) << report;
    EXPECT_NE(report.find(c.says), std::string::npos) << report;
  }
}

// ---- every verb held between its read of the newest checkpoint and its write ----

enum class Verb { Answer, Resume, Cancel };

// What each verb call came to, in the order the calls returned:
// "answer:ok", "answer:RUN-E011", "resume:canceled", "resume:RUN-E021",
// "cancel:drained", "cancel:pending", ...
using CallLog = std::vector<std::string>;

class VerbInterleaving : public AnswerCancelRace {
 protected:
  void act(const Runner& r, Verb verb, CallLog& log) {
    switch (verb) {
      case Verb::Answer: {
        auto answered = r.respond("r1", ask_, Json{{"approved", true}}, false, "agent:bob");
        log.push_back(answered ? "answer:ok" : "answer:" + answered.error().code());
        return;
      }
      case Verb::Resume: {
        auto resumed = r.resume_run("r1", RunOptions{}, true);
        if (!resumed) {
          log.push_back("resume:" + resumed.error().code());
        } else if (const auto* finished = std::get_if<RunSession::Finished>(&resumed->value)) {
          log.push_back("resume:" + run_outcome_label(finished->outcome));
        } else {
          log.push_back("resume:parked");
        }
        return;
      }
      case Verb::Cancel: {
        auto receipt = r.cancel("r1", "agent:ann", "stop");
        log.push_back(receipt ? "cancel:" + receipt->status : "cancel:" + receipt.error().code());
        return;
      }
    }
  }

  // Parks "r1" on its ask, runs `before` whole, then `held` on a runner
  // that, the first time it reaches `step`, lets `other` run `between`
  // whole; finally the run is resumed until it ends, as its owner would.
  CallLog interleave(const std::vector<Verb>& before, const std::vector<Verb>& held, const std::string& step,
                     const Runner& other, const std::vector<Verb>& between) {
    ask_ = parked();
    CallLog log;
    for (Verb verb : before) act(runner(), verb, log);
    const Runner overtaken = overtaken_at(step, [&] {
      for (Verb verb : between) act(other, verb, log);
    });
    for (Verb verb : held) act(overtaken, verb, log);
    settle();
    return log;
  }

  // An unfinished run is answered if it still asks, then resumed.
  void settle() {
    auto state = run_core::read_scheduler_state(view("r1").newest_state().value());
    ASSERT_TRUE(state) << state.error().to_string();
    if (std::holds_alternative<run_core::Phase::Finished>(state->phase.value)) return;
    CallLog ignored;
    if (!state->pending_asks.empty()) act(runner(), Verb::Answer, ignored);
    auto resumed = runner().resume_run("r1", RunOptions{}, true);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    ASSERT_TRUE(std::holds_alternative<RunSession::Finished>(resumed->value)) << run_session_json(*resumed);
  }

  std::string ask_;
};

struct Interleaving {
  const char* name;
  std::vector<Verb> before;   // run whole first, by the owner
  std::vector<Verb> held;     // the verbs of the overtaken runner
  const char* step;           // where the first of them is overtaken
  std::vector<Verb> between;  // run whole there, by the other thread or process
  CallLog log;                // what the calls came to, in order
  const char* shape;          // the run's checkpoints' supersteps
};

using enum Verb;

// The cancel's drain reads the journal under its lease and closes the
// parked superstep with the cancel; an answer that lands before that write
// is one the drain never read, so the drain's write must not pass over it.
const std::vector<Interleaving> kHeldAtTheirWrite = {
    {"an answer before the drain's closing checkpoint is taken with the cancel",
     {}, {Cancel}, "drive: checkpoint", {Answer}, {"answer:ok", "cancel:drained"}, "1 1 1 "},
    {"an answer and a resume before the drain's closing checkpoint: the resume finds the run held",
     {}, {Cancel}, "drive: checkpoint", {Answer, Resume}, {"answer:ok", "resume:RUN-E021", "cancel:drained"},
     "1 1 1 "},
    {"an answer after the drain's closing checkpoint is refused",
     {}, {Cancel}, "drive: end", {Answer}, {"answer:RUN-E011", "cancel:drained"}, "1 1 1 "},
    {"a second cancel before the drain's closing checkpoint leaves the drain to the first",
     {}, {Cancel}, "drive: checkpoint", {Cancel}, {"cancel:pending", "cancel:drained"}, "1 1 1 "},
    {"a cancel before a resume's checkpoint is met at the resume's next iteration",
     {Answer}, {Resume}, "drive: checkpoint", {Cancel}, {"answer:ok", "cancel:pending", "resume:canceled"},
     "1 1 2 2 "},
    {"a cancel before a resume's end changes nothing of the end",
     {Answer}, {Resume}, "drive: end", {Cancel}, {"answer:ok", "cancel:pending", "resume:completed"},
     "1 1 2 2 "},
    {"a resume before another resume's checkpoint finds the run held",
     {Answer}, {Resume}, "drive: checkpoint", {Resume}, {"answer:ok", "resume:RUN-E021", "resume:completed"},
     "1 1 2 2 "},
    {"a cancel before an answer's write refuses the answer",
     {}, {Answer, Resume}, "respond: writing", {Cancel}, {"cancel:drained", "answer:RUN-E011", "resume:canceled"},
     "1 1 1 "},
    {"an answer before another answer's write refuses the second",
     {}, {Answer}, "respond: writing", {Answer, Resume}, {"answer:ok", "resume:completed", "answer:RUN-E011"},
     "1 1 2 2 "},
};

std::string names(const std::vector<Verb>& verbs) {
  std::string text;
  for (Verb verb : verbs) text += verb == Answer ? "answer " : verb == Resume ? "resume " : "cancel ";
  return text;
}

std::string log_text(const CallLog& log) {
  std::string text;
  for (const std::string& call : log) text += call + " ";
  return text;
}

TEST_P(VerbInterleaving, FromAnotherThreadOfTheHandle) {
  for (const Interleaving& c : kHeldAtTheirWrite) {
    SCOPED_TRACE(c.name);
    fresh_memory();
    const CallLog log = interleave(c.before, c.held, c.step, runner(), c.between);
    EXPECT_EQ(log_text(log), log_text(c.log));
    EXPECT_EQ(journal_shape(), c.shape);
  }
}

TEST_P(VerbInterleaving, FromAnotherProcess) {
  if (GetParam() == Backend::File) GTEST_SKIP() << "a memory file has one writing handle";
  for (const Interleaving& c : kHeldAtTheirWrite) {
    SCOPED_TRACE(c.name);
    fresh_memory();
    CallLog log = interleave(c.before, c.held, c.step, other_process(), c.between);
    // Another process's drive holds the lease under another holder: the
    // refusal names it, as the same process's names its own driver.
    EXPECT_EQ(log_text(log), log_text(c.log));
    EXPECT_EQ(journal_shape(), c.shape);
  }
}

// A second handle of this process under the same principal writes the same
// lease holder as this handle, while this handle's drive waits at its
// checkpoint: it must not drive the run beside that drive (its resume would
// run the run's tools a second time), and the drive writes its checkpoint
// and goes on, one chain.
TEST_P(VerbInterleaving, ADriveOvertakenAtItsCheckpointWritesNoSecondOne) {
  if (GetParam() == Backend::File) GTEST_SKIP() << "a memory file has one writing handle";
  for (const Verb between : {Cancel, Resume}) {
    SCOPED_TRACE(names({between}));
    fresh_memory();
    auto second = store::open_postgres_internal(pgt::server_url(), schema_, std::nullopt, store::TelemetryMode::Off);
    ASSERT_TRUE(second) << second.error().to_string();
    const Runner same_holder("team", "agent:me",
                             cal::KelnoFacade::with_session(std::move(*second), "team", "agent:me"), clock_,
                             executor_, nullptr, nullptr);
    // Its cancel is left to the drive, which ends the run at its next
    // iteration, and its resume is refused: `after` runs once.
    const CallLog log = interleave({Answer}, {Resume}, "drive: checkpoint", same_holder, {between});
    EXPECT_EQ(log_text(log), between == Cancel ? "answer:ok cancel:pending resume:canceled "
                                               : "answer:ok resume:RUN-E021 resume:completed ");
    EXPECT_EQ(executor_->keys().size(), 1u);
    EXPECT_EQ(journal_shape(), "1 1 2 2 ");
  }
}

// Every verb held at every step it reaches, against every verb the other
// side can run there: the refusals are the documented ones, and the journal
// stays one chain that verifies, with one outcome.
TEST_P(VerbInterleaving, EveryHoldAgainstEveryVerbKeepsOneChain) {
  const std::vector<std::pair<std::vector<Verb>, std::vector<Verb>>> held = {
      {{}, {Answer, Resume}}, {{Answer}, {Resume}}, {{}, {Cancel}}, {{Answer}, {Cancel}}};
  const std::vector<const char*> steps = {"respond: journal read", "respond: writing", "resume: journal read",
                                          "drive: checkpoint", "drive: end"};
  const std::vector<std::vector<Verb>> between = {{Answer}, {Resume}, {Cancel}, {Answer, Resume}, {Cancel, Answer}};
  const std::set<std::string> documented = {"answer:ok",        "answer:RUN-E011", "resume:completed",
                                            "resume:canceled",  "resume:parked",   "resume:RUN-E021",
                                            "cancel:drained",   "cancel:pending",  "cancel:finished"};
  const bool processes = GetParam() == Backend::Postgres;
  for (const auto& [before, verbs] : held) {
    for (const char* step : steps) {
      for (const std::vector<Verb>& others : between) {
        for (bool another_process : {false, true}) {
          if (another_process && !processes) continue;
          SCOPED_TRACE(names(before) + "then " + names(verbs) + "held at '" + step + "' while " + names(others) +
                       (another_process ? "run from another process" : "run from another thread"));
          fresh_memory();
          const CallLog log =
              interleave(before, verbs, step, another_process ? other_process() : runner(), others);
          for (const std::string& call : log) EXPECT_TRUE(documented.contains(call)) << call;
          const std::string shape = journal_shape();
          EXPECT_EQ(shape.find('|'), std::string::npos) << shape;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, VerbInterleaving, ::testing::Values(Backend::File, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::File ? "File" : "Postgres"; });

INSTANTIATE_TEST_SUITE_P(Backends, AnswerCancelRace, ::testing::Values(Backend::File, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::File ? "File" : "Postgres"; });

}  // namespace
}  // namespace kelno::run::runner
