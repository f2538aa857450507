/*
 * Writes the journal records of run r1 into a fresh store and checks what load folds them into:
 * effect entries by key, checkpoints in superstep order, the pause log, the inputs and the last
 * sequence number. The fixture's helpers return the hash of each record they write, and later
 * steps pass it on as the record to supersede, patch or compare with. view() reads the whole
 * journal again on each call, so a record written after it shows up only in the next one. poll_run
 * and load_for_replay are held against the same journals, since they must agree with load.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/memory_dir.hpp"
#include "core/grain/state.hpp"
#include "core/grain/tool.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/replay_journal.hpp"
#include "run/journal/run_records.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

using core::Json;
using run_core::EffectKind;
using run_core::EffectOutcome;
using run_core::FailCause;
using run_core::JournalKey;
using run_core::NodeExecutor;

class Load : public ::testing::Test {
 protected:
  // The records are written here as the run machinery writes them.
  store::MachineryWrite machinery_;

  // A fatal failure here keeps the test body from running, so the helpers may dereference store_
  // without a check.
  void SetUp() override {
    store_ = dir_.open("m.db");
    ASSERT_TRUE(store_);
  }

  // Run, task path, effect sequence and kind are fixed, so two calls with the same node and
  // attempt name the same effect, and their records fold into one entry.
  JournalKey key(std::string node, std::uint32_t attempt = 1) const {
    return JournalKey{"r1", "", std::move(node), attempt, 0, EffectKind::Tool};
  }
  // Intents carry time 10 and results time 20, which lets a test tell from result_at which of the
  // two records it was taken from.
  core::Hash intent(const JournalKey& k, std::uint64_t superstep) {
    auto h = write_intent(*store_, "team", "r1", plan_, k, exec_, Json::object(), superstep, 10, "me");
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }
  // Pass the k that the intent was written with: entries are found by key, and a result under
  // another key would settle another entry.
  core::Hash result(const core::Hash& of, const JournalKey& k, const EffectOutcome& o, std::uint64_t superstep) {
    core::Tool t = result_tool("team", "r1", plan_, k, exec_, o, superstep, 20, "me");
    auto h = store::supersede(*store_, of, t);
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }
  // A result-like tool record written by hand, for the lenient readings.
  core::Hash raw(const JournalKey& k, std::function<void(core::Tool&)> edit) {
    // edit runs last, so it can set just the status, content or error a case needs and leave the
    // rest as base_tool and key_extras made them.
    core::Tool t = base_tool(k, exec_, "team", plan_, 30, "me");
    key_extras(t, k, 1, "r1");
    edit(t);
    auto h = store::add(*store_, t);
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }
  // The time follows the superstep, not the order of writing: step 3 gets 43 and step 2 gets 42
  // even when written later. With no previous hash given, each of these checkpoints stands alone
  // with its full state.
  core::Hash checkpoint(std::uint64_t superstep, Json scheduler = Json{{"phase", "Idle"}}) {
    run_core::DecisionRecord d;
    d.superstep = superstep;
    auto h = write_checkpoint(*store_, "team", "r1", scheduler, d, 40 + static_cast<std::int64_t>(superstep),
                              std::nullopt, "me");
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }
  // A failed load is recorded as a test failure and gives an empty view, so the caller's next
  // checks run on a valid object.
  JournalView view() {
    auto v = load(*store_, "team", "r1");
    EXPECT_TRUE(v) << v.error().to_string();
    return v ? std::move(*v) : JournalView{};
  }

  // Declared before store_, so the store is destroyed before the directory it was opened from.
  cal::testing_support::MemoryDir dir_;
  std::unique_ptr<store::Kelno> store_;
  const core::Hash plan_ = *core::Hash::from_hex(std::string(64, 'a'));
  const NodeExecutor exec_ = NodeExecutor::Host{"", "fetch"};
};

// A run without records is a valid journal, not an error. Its last_seq of 0 is also the cursor
// from which poll_run reads a journal from its start.
TEST_F(Load, EmptyJournal) {
  const JournalView v = view();
  EXPECT_TRUE(v.checkpoints.empty() && v.entries.empty() && v.inputs.empty());
  EXPECT_EQ(v.pauses, PauseLog{});
  EXPECT_EQ(v.last_seq, 0);
}

// Exactly 512 records, the page size in the test's name: a full page with nothing behind it, where
// a paged reader could drop the last record or fail to stop.
TEST_F(Load, PagesOfFiveHundredAndTwelve) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < 512; ++i) facts.push_back(pause_fact("team", "r1", kRunInput, "m" + std::to_string(i), i, "me"));
  std::vector<const core::AddableDyn*> batch;
  // The batch holds pointers into facts, so facts must be complete before this loop and must not
  // grow until the batch is written.
  for (const core::Fact& f : facts) batch.push_back(&f);
  ASSERT_TRUE(store::add_batch_inner(*store_, batch));
  auto all = store::run_grains(*store_, "team", "r1", 0, 1024);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 512u);

  const JournalView v = view();
  ASSERT_EQ(v.inputs.size(), 512u);
  EXPECT_EQ(v.inputs.front(), "m0");
  EXPECT_EQ(v.inputs.back(), "m511");
  EXPECT_EQ(v.last_seq, all->back().seq);

  // The cursor is exclusive: polling from the last record's own sequence number finds nothing and
  // hands the same cursor back, ready for the next poll. Once "late" is written, the same cursor
  // yields that one input and moves on.
  auto at_end = poll_run(*store_, "team", "r1", v.last_seq);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->inputs.empty() && at_end->pauses.empty());
  EXPECT_EQ(at_end->cursor, v.last_seq);
  ASSERT_TRUE(write_input(*store_, "team", "r1", "late", 600, "me"));
  auto late = poll_run(*store_, "team", "r1", v.last_seq);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->inputs, std::vector<Json>{"late"});
  EXPECT_GT(late->cursor, v.last_seq);
}

// Eleven records fold into eight entries: a to g, and the second attempt of a.
TEST_F(Load, EffectEntriesMergeIntentsAndResults) {
  // a: intent, result, then a second intent of the same key.
  const core::Hash a1 = intent(key("a"), 1);
  const core::Hash a_result = result(a1, key("a"), EffectOutcome::Success{Json{{"x", 1}}, {7, 1, 2, 3}}, 1);
  // This intent arrives after a's result and must not wipe it. The entry takes its hash and
  // superstep 2, but keeps the outcome and result_hash of the first round, so a does not count as
  // in flight.
  const core::Hash a2 = intent(key("a"), 2);
  // b: an intent that never settled; c: a result without an intent.
  const core::Hash b = intent(key("b"), 2);
  // With no intent to point to, the entry uses the result's own hash for both intent_hash and
  // result_hash. The stored text "[1]" is parsed, so the outcome holds an array and not a string.
  const core::Hash c = raw(key("c"), [](core::Tool& t) { t.status = core::ExecutionStatus::Completed; t.content = "[1]"; });
  // d: failed with only an "error" text; e: failed with neither; f: content that is not JSON.
  raw(key("d"), [](core::Tool& t) { t.status = core::ExecutionStatus::Failed; t.error = "broke"; });
  // The reverse of d: a cause without text reads with an empty detail, while d's text without a
  // cause reads as FailCause::Unknown.
  raw(key("e"), [](core::Tool& t) { t.status = core::ExecutionStatus::Failed; t.failure_cause = FailCause::ContextOverflow; });
  // Unparsable content costs only its value: the entry still reads as a success, holding null, and
  // the load goes on.
  raw(key("f"), [](core::Tool& t) { t.content = "{not json"; });
  // A second attempt of a is another key.
  raw(key("a", 2), [](core::Tool& t) { t.content = "2"; });
  // g: two results, the later one wins.
  raw(key("g"), [](core::Tool& t) { t.content = "1"; });
  raw(key("g"), [](core::Tool& t) { t.content = "\"later\""; });

  const JournalView v = view();
  ASSERT_EQ(v.entries.size(), 8u);
  EXPECT_EQ(v.entries.at(key("g")).outcome, EffectOutcome(EffectOutcome::Success{"later", {}}));
  const JournalEntry& a = v.entries.at(key("a"));
  EXPECT_EQ(a.intent_hash, a2);
  EXPECT_NE(a.intent_hash, a1);
  EXPECT_EQ(a.result_hash, a_result);
  EXPECT_EQ(a.superstep, 2u);
  EXPECT_EQ(a.result_at, 20);
  EXPECT_EQ(a.outcome, EffectOutcome(EffectOutcome::Success{Json{{"x", 1}}, {7, 1, 2, 3}}));

  const JournalEntry& bb = v.entries.at(key("b"));
  EXPECT_EQ(bb.intent_hash, b);
  EXPECT_FALSE(bb.outcome || bb.result_hash);
  const JournalEntry& cc = v.entries.at(key("c"));
  EXPECT_EQ(cc.intent_hash, c);
  EXPECT_EQ(cc.result_hash, c);
  EXPECT_EQ(cc.outcome, EffectOutcome(EffectOutcome::Success{Json::array({1}), {}}));

  EXPECT_EQ(v.entries.at(key("d")).outcome, EffectOutcome(EffectOutcome::Failure{FailCause::Unknown, "broke", 0}));
  EXPECT_EQ(v.entries.at(key("e")).outcome, EffectOutcome(EffectOutcome::Failure{FailCause::ContextOverflow, "", 0}));
  EXPECT_EQ(v.entries.at(key("f")).outcome, EffectOutcome(EffectOutcome::Success{nullptr, {}}));

  // Only b is in flight; not from a later superstep on.
  const auto dangling = v.dangling(2);
  // b's intent is at superstep 2, so the bounds 1 and 2 find it and 3 does not: the argument is an
  // inclusive lower bound.
  ASSERT_EQ(dangling.size(), 1u);
  EXPECT_EQ(dangling[0]->key, key("b"));
  EXPECT_EQ(v.dangling(1).size(), 1u);
  EXPECT_TRUE(v.dangling(3).empty());

  // A replay's reading, which keeps each value as stored until it is read,
  // holds the same effects and reads the same outcomes.
  auto replay = load_for_replay(*store_, "team", "r1");
  ASSERT_TRUE(replay) << replay.error().to_string();
  ASSERT_EQ(replay->entries.size(), v.entries.size());
  for (const auto& [k, entry] : v.entries) {
    // An unsettled effect keeps its key here with an empty optional, so at() finds b too.
    const std::optional<StoredResult>& stored = replay->entries.at(k);
    ASSERT_EQ(stored.has_value(), entry.outcome.has_value()) << k.node;
    if (stored) {
      EXPECT_EQ(stored->read(), *entry.outcome) << k.node;
    }
  }
  // Eight keys less the unsettled b leave seven results.
  EXPECT_EQ(replay->results(), 7u);
  EXPECT_EQ(replay->view.last_seq, v.last_seq);
  // A replay holds its effects in its own entries, so code that reads a replay must not look for
  // them in its view.
  EXPECT_TRUE(replay->view.entries.empty());
}

// Journal order is 3, 2, 4, 4. The two checkpoints of step 4 must stay as written, because the
// last row is the one newest_state() rebuilds.
TEST_F(Load, CheckpointsSortByStepKeepingJournalOrderOfTies) {
  const core::Hash three = checkpoint(3);
  const core::Hash two = checkpoint(2);
  const core::Hash four_a = checkpoint(4, Json{{"n", 1}});
  const core::Hash four_b = checkpoint(4, Json{{"n", 2}});
  const JournalView v = view();
  std::vector<core::Hash> order;
  for (const CheckpointRow& row : v.checkpoints) order.push_back(row.hash);
  EXPECT_EQ(order, (std::vector<core::Hash>{two, three, four_a, four_b}));
  EXPECT_EQ(v.checkpoints[0].decisions.superstep, 2u);
  EXPECT_EQ(v.checkpoints[2].stored, (Json{{"n", 1}}));
}

TEST_F(Load, MalformedCheckpointsFailTheLoad) {
  struct Case {
    Json context;
    std::string message;
    std::optional<core::Hash> derived_from = std::nullopt;
  };
  const core::Hash elsewhere = core::Hash(core::Hash::Bytes{7});
  // This patch changes nothing, so only the search for its base can make the load fail.
  const Json patch{{"scheduler_patch", Json{{"{}", Json::object()}}}};
  for (const Case& c : {Case{Json::array({1}), "carries no scheduler state"},
                        Case{Json{{"decisions", Json::object()}}, "carries no scheduler state"},
                        Case{patch, "stores a patch but derives from no checkpoint"},
                        Case{patch, "patches " + elsewhere.to_hex() + ", no earlier checkpoint of its run", elsewhere}}) {
    // One malformed checkpoint fails the load of the whole run, so each case needs a store of its
    // own; in a shared one the first would hide the others.
    cal::testing_support::MemoryDir dir;
    auto store = dir.open("c.db");
    core::State s(c.context);
    s.common().namespace_ = "team";
    if (c.derived_from) s.common().derived_from = c.derived_from->to_hex();
    s.common().extra_fields = {{"run_id", "r1"}, {"checkpoint", true}};
    auto h = store::add(*store, s);
    ASSERT_TRUE(h);
    auto v = load(*store, "team", "r1");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "VAL-E001: validation error: checkpoint " + h->to_hex() + " " + c.message);
  }
  // Unreadable decisions are an empty record, not an error.
  core::State s(Json{{"scheduler", Json::object()}, {"decisions", "junk"}});
  s.common().namespace_ = "team";
  s.common().extra_fields = {{"run_id", "r1"}, {"checkpoint", true}, {"superstep", 5}};
  ASSERT_TRUE(store::add(*store_, s));
  const JournalView v = view();
  ASSERT_EQ(v.checkpoints.size(), 1u);
  EXPECT_EQ(v.checkpoints[0].decisions, run_core::DecisionRecord{});
  // The step is read from the record's own field, so it survives decisions that could not be read.
  EXPECT_EQ(v.checkpoints[0].superstep, 5u);
}

TEST_F(Load, PatchesNeedAnEarlierCheckpointOfTheRunAndMustFitIt) {
  run_core::DecisionRecord d;
  const core::Hash base = checkpoint(1, Json{{"n", 1}, {"phase", "Idle"}});
  // Both patches written through this get superstep 2. The tie keeps them in journal order, which
  // places the second one behind the first, its base.
  const auto patch = [&](Json p, std::optional<core::Hash> over) {
    core::State s(Json{{"scheduler_patch", std::move(p)}, {"decisions", Json::object()}});
    s.common().namespace_ = "team";
    if (over) s.common().derived_from = over->to_hex();
    s.common().extra_fields = {{"run_id", "r1"}, {"checkpoint", true}, {"superstep", 2}};
    auto h = store::add(*store_, s);
    EXPECT_TRUE(h);
    return *h;
  };
  // One that fits: its state is its base's with the change.
  const core::Hash next = patch(Json{{"{}", {{"n", {{"=", 2}}}}}}, base);
  // In a patch "{}" goes into an object's members and "=" replaces a value, so
  // {"n":1,"phase":"Idle"} becomes {"n":2,"phase":"Idle"}. The row's base is an index into
  // checkpoints, here 0, and not a hash.
  JournalView v = view();
  ASSERT_EQ(v.checkpoints.size(), 2u);
  EXPECT_TRUE(v.checkpoints[1].patch);
  EXPECT_EQ(v.checkpoints[1].base, 0u);
  EXPECT_EQ(v.state(1).value(), (Json{{"n", 2}, {"phase", "Idle"}}));
  EXPECT_EQ(v.newest_state().value(), v.state(1).value());

  // One that does not fit reads, but its state does not rebuild.
  const core::Hash unfit = patch(Json{{"{}", {{"phase", {{"{}", Json::object()}}}}}}, next);
  // The patch treats phase as an object, but its base holds the string "Idle". Loading checks only
  // that the base exists; the misfit comes out when state(2) rebuilds the state, so callers must
  // handle an error there as well.
  v = view();
  ASSERT_EQ(v.checkpoints.size(), 3u);
  auto state = v.state(2);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().to_string(),
            "VAL-E001: validation error: checkpoint " + unfit.to_hex() + " stores a patch that does not fit its base");
}

// The fold tracks one open request. An applied or released event counts only if it names that
// request's hash.
TEST_F(Load, PauseLogFoldsRequestsInJournalOrder) {
  auto r1 = write_pause_request(*store_, "team", "r1", "lunch", 0, 10, "user:ann");
  ASSERT_TRUE(r1);
  ASSERT_TRUE(write_pause_applied(*store_, "team", "r1", r1->to_hex(), 3, 11, "runner"));
  {
    const PauseLog log = view().pauses;
    EXPECT_TRUE(log.paused);
    EXPECT_EQ(log.paused_superstep, 3u);
    EXPECT_EQ(log.paused_at, 11);
    EXPECT_EQ(log.open->because, "lunch");
  }
  auto r2 = write_pause_request(*store_, "team", "r1", "", 1, 12, "user:bob");
  ASSERT_TRUE(r2);
  auto after_r2 = view();
  EXPECT_EQ(after_r2.pauses.open->request, r2->to_hex());
  // The new request takes the open place although the first was never released, and paused drops
  // to false until this request is applied in turn.
  EXPECT_FALSE(after_r2.pauses.paused);
  EXPECT_EQ(after_r2.pauses.requests, 2u);

  // Applying or releasing another request than the open one changes nothing.
  ASSERT_TRUE(write_pause_applied(*store_, "team", "r1", r1->to_hex(), 4, 13, "runner"));
  ASSERT_TRUE(write_pause_released(*store_, "team", "r1", r1->to_hex(), 14, "runner"));
  EXPECT_EQ(view().pauses, after_r2.pauses);
  ASSERT_TRUE(write_pause_released(*store_, "team", "r1", r2->to_hex(), 15, "runner"));
  const PauseLog idle = view().pauses;
  EXPECT_FALSE(idle.open || idle.paused);
  EXPECT_EQ(idle.requests, 2u);

  // The poll sees the same events, in journal order, and no effects.
  auto poll = poll_run(*store_, "team", "r1", 0);
  ASSERT_TRUE(poll);
  // Two requests, two applied and two released events: the poll also reports the two that the fold
  // ignored, so whoever polls must match them to the open request itself.
  EXPECT_EQ(poll->pauses.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<PauseEvent::Request>(poll->pauses.front().value));
  EXPECT_TRUE(std::holds_alternative<PauseEvent::Released>(poll->pauses.back().value));
}

}  // namespace
}  // namespace kelno::run::journal
