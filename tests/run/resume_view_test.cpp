// A resume reads its run from the newest checkpoint on: the head the
// checkpoint carries, its state by address, and the records after it. What
// it reads must be what the whole journal gives a drive, on journals of
// every shape a run leaves (answers one at a time, steering, pauses, drives
// that stopped mid-superstep), and where the records do not allow the tail
// alone the whole journal is read, or the resume refused.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "run/err_run.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/resume_view.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/persist.hpp"
#include "run/run_verbs_fixture.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/subgraph.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

std::string shown(const run_core::EffectOutcome& outcome) {
  if (const auto* ok = std::get_if<run_core::EffectOutcome::Success>(&outcome.value))
    return "ok " + core::write_sorted(ok->value) + " " + std::to_string(ok->usage.journal_bytes);
  const auto& failed = std::get<run_core::EffectOutcome::Failure>(outcome.value);
  return "failed " + std::to_string(static_cast<int>(failed.cause)) + " " + failed.detail;
}

std::string shown(const journal::JournalEntry& e) {
  return core::write_sorted(journal_key_to_json(e.key)) + " intent " + e.intent_hash.to_hex() + " result " +
         (e.result_hash ? e.result_hash->to_hex() : "none") + " outcome " +
         (e.outcome ? shown(*e.outcome) : "none") + " at " +
         std::to_string(e.result_at) + " superstep " + std::to_string(e.superstep);
}

std::vector<std::string> dangling(const journal::ResumeView& view) {
  std::vector<std::string> out;
  for (const journal::JournalEntry* e : view.dangling(view.newest_superstep)) out.push_back(shown(*e));
  return out;
}

class ResumeRead : public testing_support::RunVerbsTest {
 protected:
  // Two asks side by side each round: "g1" leads to `width` host tools,
  // "g2" straight to the join, which leads back to the start.
  core::Hash two_gate_ring(int width) {
    std::vector<std::string> nodes{"start", "g1", "g2"};
    for (int i = 0; i < width; ++i) nodes.push_back("t" + std::to_string(i));
    nodes.push_back("join");
    for (const std::string& node : nodes) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 100;
      if (node == "g1" || node == "g2") t.executor_kind = core::ExecutorKind::Client;
      add(t);
    }
    core::Workflow wf(nodes);
    wf.edges = {{"start", "g1", std::nullopt, std::nullopt},
                {"start", "g2", std::nullopt, std::nullopt},
                {"g2", "join", std::nullopt, std::nullopt},
                {"join", "start", std::nullopt, 1000}};
    for (int i = 0; i < width; ++i) {
      wf.edges.push_back({"g1", "t" + std::to_string(i), std::nullopt, std::nullopt});
      wf.edges.push_back({"t" + std::to_string(i), "join", std::nullopt, std::nullopt});
    }
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  // The asks the run waits on, as an inspection shows them.
  std::vector<std::string> asks(const std::string& run_id) {
    std::vector<std::string> out;
    auto inspected = runner().inspect(run_id);
    EXPECT_TRUE(inspected) << inspected.error().to_string();
    if (inspected && inspected->pending_asks.is_object()) {
      for (const auto& [id, ask] : inspected->pending_asks.items()) out.push_back(id);
    }
    return out;
  }

  // Those not answered yet: a drive that took an answer and had nothing
  // else to do writes no checkpoint, and its newest still lists the ask.
  std::vector<std::string> unanswered(const std::string& run_id) {
    std::vector<std::string> out;
    for (std::string& ask : asks(run_id))
      if (!answered_.contains(ask)) out.push_back(std::move(ask));
    return out;
  }

  void answer(const std::string& run_id, const std::string& ask) {
    auto answered = runner().respond(run_id, ask, Json{{"approved", true}}, false, "agent:bob");
    ASSERT_TRUE(answered) << answered.error().to_string();
    answered_.insert(ask);
  }

  std::set<std::string> answered_;

  // The tail read of the run beside the whole read, as a drive meets them:
  // everything but the entries the same, the steering messages from the
  // state's on, and each entry the drive can look up the whole journal's.
  void expect_tail_as_whole(const std::string& run_id) {
    auto whole = facade_->with_store([&](store::Kelno& s) -> core::Result<journal::ResumeView> {
      KELNO_TRY(journal::JournalView v, journal::load(s, "team", run_id));
      return journal::resume_view_of(std::move(v));
    });
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto tail = facade_->with_store([&](store::Kelno& s) { return journal::read_resume_view(s, "team", run_id); });
    ASSERT_TRUE(tail) << tail.error().to_string();
    ASSERT_TRUE(*tail) << "the tail alone was not read";
    journal::ResumeView& t = **tail;
    const journal::ResumeView& w = *whole;
    EXPECT_TRUE(t.tail);
    EXPECT_EQ(t.checkpoints, w.checkpoints);
    EXPECT_EQ(t.newest, w.newest);
    EXPECT_EQ(t.newest_superstep, w.newest_superstep);
    EXPECT_EQ(core::write_sorted(t.newest_state), core::write_sorted(w.newest_state));
    EXPECT_EQ(t.since_whole, w.since_whole);
    EXPECT_EQ(t.whole_bytes, w.whole_bytes);
    EXPECT_EQ(t.pauses, w.pauses);
    EXPECT_EQ(t.last_seq, w.last_seq);

    auto state = run_core::read_scheduler_state(w.newest_state);
    ASSERT_TRUE(state);
    ASSERT_GE(state->inputs_seen, t.inputs_before) << "a steering message the state has not seen is missing";
    EXPECT_EQ(t.inputs_before + t.inputs.size(), w.inputs.size());
    for (std::size_t i = state->inputs_seen; i < w.inputs.size(); ++i)
      EXPECT_EQ(core::write_sorted(t.inputs[i - t.inputs_before]), core::write_sorted(w.inputs[i]));

    std::set<run_core::JournalKey> asked;
    for (const auto& [id, pending] : state->pending_asks) asked.insert(pending.key);
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return journal::complete_asked(s, "team", run_id, asked, t); }));
    for (const run_core::JournalKey& key : asked) {
      ASSERT_TRUE(w.entries.contains(key));
      EXPECT_TRUE(t.entries.contains(key)) << shown(w.entries.at(key));
    }
    for (const auto& [key, entry] : t.entries) {
      ASSERT_TRUE(w.entries.contains(key)) << shown(entry);
      EXPECT_EQ(shown(entry), shown(w.entries.at(key)));
    }
    EXPECT_EQ(dangling(t), dangling(w));
  }

  // The newest checkpoint written once more after the records that
  // followed it, carrying the head as a drive does: the journal of a drive
  // that read the run before an answer was stored and wrote its checkpoint
  // without looking again, so that the checkpoint still waits on an ask
  // the journal answers before it. The engine's own drives look again
  // inside the checkpoint's write and stop there instead; the reads must
  // not lean on that, and take the answer as the whole journal does.
  void checkpoint_over_answers(const std::string& run_id) {
    auto written = facade_->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
      KELNO_TRY(journal::JournalView v, journal::load(s, "team", run_id));
      const journal::CheckpointRow& newest = v.checkpoints.back();
      KELNO_TRY(Json state, v.newest_state());
      KELNO_TRY(journal::RunHead head, journal::counted_run_head(s, "team", run_id));
      const Json carried = journal::carried_head(head, state);
      return journal::write_checkpoint(s, "team", run_id, state, newest.decisions,
                                       static_cast<std::int64_t>(clock_->now_ms()), newest.hash, "agent:me",
                                       &carried);
    });
    ASSERT_TRUE(written) << written.error().to_string();
    auto tail = facade_->with_store([&](store::Kelno& s) { return journal::read_resume_view(s, "team", run_id); });
    ASSERT_TRUE(tail && *tail) << "the tail alone is not read";
    EXPECT_EQ((*tail)->newest, *written);
  }

  // The id of the ask the run's newest state waits on at `node`.
  std::string ask_at(const std::string& run_id, std::string_view node) {
    auto state = run_core::read_scheduler_state(view(run_id).newest_state().value());
    EXPECT_TRUE(state);
    if (state)
      for (const auto& [id, pending] : state->pending_asks)
        if (pending.key.node == node) return id;
    ADD_FAILURE() << run_id << " waits on no ask at " << node;
    return "";
  }

  // The asks a parked session hands its host.
  static std::vector<std::string> parked_asks(const RunResult<RunSession>& session) {
    std::vector<std::string> out;
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) return out;
    const auto* parked = std::get_if<RunSession::Parked>(&session->value);
    EXPECT_TRUE(parked) << run_session_json(*session);
    if (!parked) return out;
    for (const Json& ask : parked->envelope.value("asks", Json::array())) out.push_back(ask.value("tool_call_id", ""));
    return out;
  }

  // Drives on until the run parks on an ask again; a pause it meets is
  // released by the next resume.
  void resume_to_asks(const std::string& run_id) {
    for (int legs = 0; legs < 4; ++legs) {
      auto resumed = runner().resume_run(run_id, RunOptions{}, false);
      ASSERT_TRUE(resumed) << resumed.error().to_string();
      ASSERT_TRUE(std::holds_alternative<RunSession::Parked>(resumed->value)) << run_session_json(*resumed);
      auto inspected = runner().inspect(run_id);
      ASSERT_TRUE(inspected) << inspected.error().to_string();
      if (!unanswered(run_id).empty() && inspected->phase != Json("paused")) return;
    }
    FAIL() << "the run did not park on an ask";
  }
};

TEST_F(ResumeRead, TheTailOfRandomJournalsReadsAsTheWholeJournal) {
  constexpr int kWidth = 3;
  const core::Hash wf = two_gate_ring(kWidth);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string run_id = "r" + std::to_string(seed);
    ASSERT_TRUE(runner().start(wf, run_id, Json::object(), RunOptions{}));
    expect_tail_as_whole(run_id);
    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::vector<std::string> open = unanswered(run_id);
      ASSERT_FALSE(open.empty());
      switch (rng() % 5) {
        case 0:  // steering messages, taken at the next superstep
          for (unsigned n = 1 + rng() % 3; n > 0; --n)
            ASSERT_TRUE(runner().input(run_id, "steer " + std::to_string(step), "agent:me"));
          break;
        case 1:  // a pause asked for, applied at the next boundary
          ASSERT_TRUE(runner().pause(run_id, "agent:me", "look"));
          break;
        case 2: {  // one answer: the drive parks again on the other ask
          answer(run_id, open[rng() % open.size()]);
          resume_to_asks(run_id);
          break;
        }
        case 3: {  // every answer, and a drive that stops after an intent
          for (const std::string& ask : open) answer(run_id, ask);
          RunOptions crash;
          crash.crash_point = CrashPoint::AfterIntent;
          crash.crash_at = 1 + rng() % (kWidth + 1);
          auto stopped = runner().resume_run(run_id, crash, false);
          if (!stopped) {
            EXPECT_EQ(stopped.error().to_string(), "RUN-E020: store failure: injected crash after intent write");
            expect_tail_as_whole(run_id);
          }
          resume_to_asks(run_id);
          break;
        }
        default:
          for (const std::string& ask : open) answer(run_id, ask);
          resume_to_asks(run_id);
          break;
      }
      expect_tail_as_whole(run_id);
    }
    // The journal the drives wrote from their tail reads replays as it was
    // driven.
    EXPECT_EQ(verified(run_id).substr(0, 16), R"({"verified":true)") << verified(run_id);
  }
}

TEST_F(ResumeRead, ARecordBeforeTheNewestCheckpointIsNotReadByAResume) {
  const core::Hash wf = gated_loop();
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  for (int round = 0; round < 4; ++round) answer_and_resume("r1");
  // The first result of the run, altered: the whole journal no longer
  // reads, and a resume, which needs nothing of it, goes on.
  const journal::JournalView before = view("r1");
  core::Hash first_result = before.entries.begin()->second.result_hash.value();
  for (const auto& [key, entry] : before.entries)
    if (entry.result_hash && entry.superstep == 1) first_result = *entry.result_hash;
  auto done = facade_->with_store([&](store::Kelno& s) {
    return s.db().execute("UPDATE grains SET blob = ?1 WHERE hash = ?2",
                          {store::pb(std::span<const std::uint8_t>(store::Bytes{1, 2, 3})),
                           store::hash_param(first_result)});
  });
  ASSERT_TRUE(done) << done.error().to_string();
  auto whole = facade_->with_store([&](store::Kelno& s) { return journal::load(s, "team", "r1"); });
  ASSERT_FALSE(whole);
  const std::vector<std::string> open = asks("r1");
  ASSERT_EQ(open.size(), 1u);
  answer("r1", open.front());
  auto resumed = runner().resume_run("r1", RunOptions{}, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_TRUE(std::holds_alternative<RunSession::Parked>(resumed->value)) << run_session_json(*resumed);
  // Verification reads the whole journal, and says so.
  EXPECT_NE(verified("r1").substr(0, 16), R"({"verified":true)");
}

TEST_F(ResumeRead, ADamagedNewestCheckpointIsRefusedAndAMissingBaseIsReadWhole) {
  const core::Hash wf = gated_loop();
  ASSERT_TRUE(runner().start(wf, "damaged", Json::object(), RunOptions{}));
  answer_and_resume("damaged");
  const core::Hash newest = view("damaged").checkpoints.back().hash;
  const auto set_record = [&](const core::Hash& address, store::Bytes record) {
    auto done = facade_->with_store([&](store::Kelno& s) {
      return s.db().execute("UPDATE grains SET blob = ?1 WHERE hash = ?2",
                            {store::pb(std::span<const std::uint8_t>(record)), store::hash_param(address)});
    });
    ASSERT_TRUE(done) << done.error().to_string();
  };
  auto stored = facade_->with_store([&](store::Kelno& s) { return store::blob_by_hash(s.db(), newest); });
  ASSERT_TRUE(stored && *stored);
  store::Bytes altered = **stored;
  altered[altered.size() / 2] ^= 0x01;
  set_record(newest, altered);
  auto refused = runner().resume_run("damaged", RunOptions{}, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("RUN-E020: store failure: STO-E001"))
      << refused.error().to_string();

  // A patch whose base is no longer stored: the tail is not read alone,
  // and the resume refuses as the whole journal does. A drive that stops
  // after the superstep an answer opened leaves a patch newest.
  ASSERT_TRUE(runner().start(wf, "based", Json::object(), RunOptions{}));
  answer_and_resume("based");
  answer("based", pending_ask("based"));
  RunOptions crash;
  crash.crash_point = CrashPoint::AfterIntent;
  crash.crash_at = 2;
  ASSERT_FALSE(runner().resume_run("based", crash, false));
  const journal::JournalView v = view("based");
  ASSERT_TRUE(v.checkpoints.back().patch);
  const core::Hash base = v.checkpoints[v.checkpoints.back().base].hash;
  auto moved = facade_->with_store([&](store::Kelno& s) {
    return s.db().execute("DELETE FROM grains WHERE hash = ?1", {store::hash_param(base)});
  });
  ASSERT_TRUE(moved) << moved.error().to_string();
  auto tail = facade_->with_store([&](store::Kelno& s) { return journal::read_resume_view(s, "team", "based"); });
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_FALSE(*tail);
  auto whole = facade_->with_store([&](store::Kelno& s) { return journal::load(s, "team", "based"); });
  auto resumed = runner().resume_run("based", RunOptions{}, false);
  ASSERT_FALSE(resumed);
  ASSERT_FALSE(whole);
  EXPECT_EQ(resumed.error().to_string(), err_run(whole.error()).to_string());
}

TEST_F(ResumeRead, AHeadCarriedWithoutACountOfSteeringIsReadWholeOnceThenTheTail) {
  const core::Hash wf = gated_loop();
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  ASSERT_TRUE(runner().input("r1", "one", "agent:me"));
  answer_and_resume("r1");
  ASSERT_TRUE(runner().input("r1", "two", "agent:me"));
  // The newest checkpoint written again as a memory written before heads
  // counted steering messages holds it: its head carries no count.
  auto rewritten = facade_->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
    KELNO_TRY(journal::JournalView v, journal::load(s, "team", "r1"));
    const journal::CheckpointRow& newest = v.checkpoints.back();
    KELNO_TRY(core::DeserializedGrain stored, store::get_stored(s, newest.hash));
    const journal::StoredCheckpoint as_stored = journal::stored_checkpoint(stored).value();
    const Json* context = manifest::stored_context(stored);
    Json carried = context->at("head");
    carried.erase("inputs");
    KELNO_TRY(Json state, v.newest_state());
    const std::int64_t at = stored.get_i64("created_at").value_or(0);
    KELNO_TRY_VOID(s.db().execute("DELETE FROM grains WHERE hash = ?1", {store::hash_param(newest.hash)}));
    if (as_stored.patch)
      return journal::write_checkpoint_patch(s, "team", "r1", *as_stored.value, newest.decisions, at,
                                             *as_stored.base, "agent:me", &carried);
    return journal::write_checkpoint(s, "team", "r1", state, newest.decisions, at, newest.derives_from, "agent:me",
                                     &carried);
  });
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  auto tail = facade_->with_store([&](store::Kelno& s) { return journal::read_resume_view(s, "team", "r1"); });
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_FALSE(*tail);
  // The resume reads the whole journal and takes the message; the
  // checkpoints it writes carry the count again.
  answer_and_resume("r1");
  auto state = run_core::read_scheduler_state(view("r1").newest_state().value());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->inputs_seen, 2u);
  expect_tail_as_whole("r1");
  EXPECT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");
}

TEST_F(ResumeRead, AnAnswerStoredBeforeTheNewestCheckpointIsTakenByTheResume) {
  const core::Hash wf = two_gate_ring(1);
  const std::vector<std::string> both = parked_asks(runner().start(wf, "r1", Json::object(), RunOptions{}));
  ASSERT_EQ(both.size(), 2u);
  const std::string g1 = ask_at("r1", "g1");
  const std::string g2 = ask_at("r1", "g2");
  answer("r1", g2);
  checkpoint_over_answers("r1");
  ASSERT_EQ(asks("r1"), both) << "the newest checkpoint no longer waits on the answered ask";

  // The answer is handed to the drive, as a read of the whole journal hands
  // it: the run waits on the other gate alone. Not handed, the run would
  // wait on the answered gate for good, an answer to it refused as one
  // already settled.
  EXPECT_EQ(parked_asks(runner().resume_run("r1", RunOptions{}, false)), std::vector<std::string>{g1});
  answer("r1", g1);
  const std::vector<std::string> next = parked_asks(runner().resume_run("r1", RunOptions{}, false));
  EXPECT_EQ(next.size(), 2u);
  for (const std::string& ask : next) EXPECT_TRUE(ask != g1 && ask != g2) << "asked again: " << ask;
}

TEST_F(ResumeRead, AnAskExpiredSinceTheNewestCheckpointIsTimedOutOverItsIntentBeforeIt) {
  // The ask's intent lies before the checkpoint the resume reads from, and
  // its timeout is written over that intent.
  const core::Hash wf = plan({"a", "approve"}, {"approve"});
  RunOptions options;
  options.ask_ttl_sec = 60;
  clock_->now = 40'000;
  ASSERT_EQ(parked_asks(runner().start(wf, "r1", Json::object(), options)).size(), 1u);
  const std::string ask = ask_at("r1", "approve");
  clock_->now = 101'000;
  auto resumed = runner().resume_run("r1", options, false);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  const journal::JournalView v = view("r1");
  bool timed_out = false;
  for (const auto& [key, entry] : v.entries) {
    if (key.tool_call_id() != ask) continue;
    ASSERT_TRUE(entry.outcome);
    const auto* failed = std::get_if<run_core::EffectOutcome::Failure>(&entry.outcome->value);
    timed_out = failed && failed->cause == run_core::FailCause::Timeout;
  }
  EXPECT_TRUE(timed_out) << run_session_json(*resumed);
  EXPECT_EQ(verified("r1").substr(0, 16), R"({"verified":true)") << verified("r1");
}

}  // namespace
}  // namespace kelno::run::runner

namespace kelno::run::runner {
namespace {

// What a parent reads of a child run, from the child's whole journal: the
// asks it still waits on (its newest state's pending asks without a
// journaled result) and the value it gives when completed.
struct ChildRead {
  std::vector<std::string> asks;
  std::string value;
};

class ChildReads : public ResumeRead {
 protected:
  ChildRead whole(const std::string& run_id) {
    ChildRead out;
    auto v = facade_->with_store([&](store::Kelno& s) { return journal::load(s, "team", run_id); });
    EXPECT_TRUE(v) << v.error().to_string();
    if (!v || v->checkpoints.empty()) return ChildRead{{}, "null"};
    auto stored = v->newest_state();
    EXPECT_TRUE(stored);
    auto state = run_core::read_scheduler_state(*stored);
    EXPECT_TRUE(state);
    for (const auto& [id, pending] : state->pending_asks) {
      auto entry = v->entries.find(pending.key);
      if (entry == v->entries.end() || !entry->second.outcome) out.asks.push_back(pending.ask.tool_call_id);
    }
    Json value = stored->contains("context") ? (*stored)["context"] : Json();
    if (value.is_object()) value.erase("$parked_asks");
    out.value = core::write_sorted(value);
    return out;
  }

  ChildRead read(const std::string& run_id) {
    ChildRead out;
    auto asks = runner().child_asks(run_id);
    EXPECT_TRUE(asks) << asks.error().to_string();
    if (asks)
      for (const run_core::Ask& ask : *asks) out.asks.push_back(ask.tool_call_id);
    out.value = core::write_sorted(completed_child_value(runner(), run_id));
    return out;
  }

  void expect_read_as_whole(const std::string& run_id) {
    const ChildRead w = whole(run_id);
    const ChildRead r = read(run_id);
    EXPECT_EQ(r.asks, w.asks);
    EXPECT_EQ(r.value, w.value);
  }
};

TEST_F(ChildReads, AChildsAsksAndValueReadFromItsTailAreThoseOfItsWholeJournal) {
  // Random journals as the resume's own test lays them out, with answers
  // recorded that no drive has taken yet; each read compared with the whole
  // journal's, and each read from the tail alone.
  constexpr int kWidth = 2;
  const core::Hash wf = two_gate_ring(kWidth);
  for (unsigned seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string run_id = "c" + std::to_string(seed);
    ASSERT_TRUE(runner().start(wf, run_id, Json::object(), RunOptions{}));
    expect_read_as_whole(run_id);
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::vector<std::string> open = unanswered(run_id);
      if (open.empty()) {
        resume_to_asks(run_id);
        open = unanswered(run_id);
      }
      ASSERT_FALSE(open.empty());
      switch (rng() % 4) {
        case 0:  // an answer no drive has taken yet
          answer(run_id, open[rng() % open.size()]);
          break;
        case 1:
          ASSERT_TRUE(runner().input(run_id, "steer " + std::to_string(step), "agent:me"));
          resume_to_asks(run_id);
          break;
        case 2:
          answer(run_id, open[rng() % open.size()]);
          resume_to_asks(run_id);
          break;
        default:
          for (const std::string& ask : open) answer(run_id, ask);
          resume_to_asks(run_id);
          break;
      }
      auto tail = facade_->with_store([&](store::Kelno& s) { return journal::read_resume_view(s, "team", run_id); });
      ASSERT_TRUE(tail && *tail) << "the tail alone was not read";
      expect_read_as_whole(run_id);
    }
  }
  // A completed child: its value is its context.
  ASSERT_TRUE(runner().start(plan({"x", "y"}), "done", Json{{"a", 1}}, RunOptions{}));
  expect_read_as_whole("done");
  EXPECT_NE(read("done").value, "null");
}

TEST_F(ChildReads, AnAnswerStoredBeforeAChildsNewestCheckpointIsTakenByItsParent) {
  // A parent whose one node is a child run parked on two gates; one is
  // answered through the parent, and the child's newest checkpoint then
  // still waits on it.
  core::Workflow outer({"sub"});
  outer.bindings["sub"] = two_gate_ring(1).to_hex();
  outer.common().namespace_ = "team";
  outer.common().created_at = 100;
  const core::Hash parent = add(outer);
  const std::vector<std::string> both = parked_asks(runner().start(parent, "p", Json::object(), RunOptions{}));
  ASSERT_EQ(both.size(), 2u);
  auto state = run_core::read_scheduler_state(view("p").newest_state().value());
  ASSERT_TRUE(state && !state->pending_asks.empty());
  const run_core::JournalKey& sub = state->pending_asks.begin()->second.key;
  const std::string child = subgraph_run_id("p", sub.node, sub.attempt);
  const std::string g1 = ask_at(child, "g1");
  const std::string g2 = ask_at(child, "g2");
  answer("p", g2);
  checkpoint_over_answers(child);

  // The child's asks are those its whole journal leaves open, and the
  // parent's resume takes the child on past the answer: the parent then
  // waits on the other gate alone.
  EXPECT_EQ(read(child).asks, std::vector<std::string>{g1});
  expect_read_as_whole(child);
  EXPECT_EQ(parked_asks(runner().resume_run("p", RunOptions{}, false)), std::vector<std::string>{g1});
}

}  // namespace
}  // namespace kelno::run::runner
