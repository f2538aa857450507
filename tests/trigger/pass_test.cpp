// The evaluation pass: due checks, claims and their leases, release with
// backoff, and the report.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "eval_fixture.hpp"
#include "trigger/eval_report.hpp"
#include "trigger/run_id.hpp"

namespace kelno::trigger {
namespace {

using core::Json;
using testing::Memory;
using testing::RecordingStarter;

// Must equal the instant the fixture's clock starts at, since tests compare stored times with it
// before they set the clock.
constexpr std::int64_t kNow = 1'000'000;

// Tests that need several triggers pass different seconds, so that the declarations differ in
// content.
core::Trigger interval(Memory& m, std::uint32_t secs) {
  core::Trigger t = m.trigger(core::TriggerKind::Interval);
  t.interval_secs = secs;
  return t;
}

TEST(Pass, EmptyNamespaceGivesAllZeroReport) {
  Memory m;
  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  // Compared as text, which also pins the order of the keys and that empty lists are written as []
  // instead of being left out.
  EXPECT_EQ(report_json(*report),
            R"({"claimed":0,"skipped_not_due":0,"skipped_locked":0,"skipped_paused":0,"items":0,"duplicates":0,)"
            R"("runs_started":0,"ingested":0,"unidentifiable":0,"unusable":0,"errors":[],"draining":[],"cursor_held":[]})");
}

// An interval trigger with no row yet is due at once. Its item is the firing instant, at_ms, which
// is also what its run id is derived from.
TEST(Pass, IntervalFiresOnFirstPassThenWaitsItsInterval) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  auto starter = std::make_shared<RecordingStarter>();
  const Evaluator ev = m.evaluator(starter);

  auto first = ev.run(m.options());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->claimed, 1u);
  EXPECT_EQ(first->runs_started, 1u);
  ASSERT_EQ(starter->calls.size(), 1u);
  EXPECT_EQ(starter->calls[0].workflow, m.workflow());
  EXPECT_EQ(starter->calls[0].input,
            Json::parse(R"({"connector":null,"item":{"at_ms":1000000},"scope":null,"trigger":")" + a + "\"}"));
  auto state = m.state(a);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->next_due_at, kNow + 60'000);
  EXPECT_EQ(state->last_fired_at, kNow);
  // The claim raises the fence, and the release clears holder and lease but leaves the fence, so
  // it counts the claims ever made on the row.
  EXPECT_EQ(state->fence, 1u);
  EXPECT_FALSE(state->claimed_by);
  EXPECT_FALSE(state->lease_until);

  auto second = ev.run(m.options());
  EXPECT_EQ(second->skipped_not_due, 1u);
  // Exactly the stored due time: a trigger is due when the clock reaches it, not only after it.
  m.clock->set(kNow + 60'000);
  auto third = ev.run(m.options());
  EXPECT_EQ(third->claimed, 1u);
}

TEST(Pass, SameTickTwiceIsADuplicate) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  const Evaluator ev = m.evaluator();  // no starter: items are ingested
  auto first = ev.run(m.options());
  EXPECT_EQ(first->ingested, 1u);
  // Starts from the stored row so that the rest of it is kept and only the due time is moved back.
  // The second pass then fires at the same at_ms, derives the same run id and finds the event of
  // the first.
  store::TriggerState due = *m.state(a);
  due.next_due_at = kNow;
  m.put_state(a, due);
  auto second = ev.run(m.options());
  EXPECT_EQ(second->claimed, 1u);
  EXPECT_EQ(second->duplicates, 1u);
  EXPECT_EQ(second->ingested, 0u);
}

// A lease blocks while lease_until is greater than now. With the clock at 1'000'000, a lease to
// 1'000'001 is still held and one to 1'000'000 has ended. The rows have no due time, so only the
// lease decides.
TEST(Pass, LeaseEndingNowMayBeClaimedOneMillisecondLaterMayNot) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  store::TriggerState held;
  held.claimed_by = "other/2";
  held.lease_until = kNow + 1;
  m.put_state(a, held);
  auto locked = m.evaluator().run(m.options());
  EXPECT_EQ(locked->skipped_locked, 1u);
  EXPECT_EQ(locked->claimed, 0u);

  held.lease_until = kNow;
  m.put_state(a, held);
  auto claimed = m.evaluator().run(m.options());
  EXPECT_EQ(claimed->claimed, 1u);
}

// Three triggers, each ending in a different counter. A disabled one counts as not due, and its
// broken cron is not reported because `enabled` is looked at first.
TEST(Pass, SkipsByDeclarationAndState) {
  Memory m;
  core::Trigger disabled = interval(m, 60);
  disabled.enabled = false;
  disabled.cron = "not a cron";  // unusable, but disabled wins
  m.declare(disabled);
  const std::string paused = m.declare(interval(m, 61));
  store::TriggerState p;
  p.paused = true;
  m.put_state(paused, p);
  core::Trigger bad = m.trigger(core::TriggerKind::Schedule);
  // Minutes run from 0 to 59, so this expression can't be parsed into a schedule.
  bad.cron = "99 * * * *";
  const std::string unusable = m.declare(bad);

  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->skipped_not_due, 1u);
  EXPECT_EQ(report->skipped_paused, 1u);
  EXPECT_EQ(report->unusable, 1u);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_TRUE(report->errors[0].starts_with(unusable.substr(0, 12) + ": TRG-E006: schedule \"99 * * * *\""))
      << report->errors[0];
}

TEST(Pass, OnlySelectsAnExactAddress) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  m.declare(interval(m, 61));
  EvalOptions o = m.options();
  // A prefix, or an address no trigger has, would evaluate nothing: refused
  // rather than answered with an empty report.
  for (const std::string& only : {a.substr(0, 12), std::string(64, '0')}) {
    o.only = only;
    // The refusal is the result of the whole pass, not a line in the report's errors, so no report
    // exists to look at.
    auto refused = m.evaluator().run(o);
    ASSERT_FALSE(refused) << only;
    EXPECT_EQ(refused.error().code(), "TRG-E001");
  }
  o.only = a;
  EXPECT_EQ(m.evaluator().run(o)->claimed, 1u);
}

// Unlike an interval, a schedule does not fire on first sight; that pass only stores when it is
// due next. 1'000'000 ms is 16 min 40 s past the hour, so the first mark is at 20 min, 1'200'000,
// and the one after it at 1'500'000.
TEST(Pass, ScheduleRecordsItsFirstDueInstantThenFires) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Schedule);
  t.cron = "*/5 * * * *";
  const std::string a = m.declare(t);
  auto first = m.evaluator().run(m.options());
  EXPECT_EQ(first->skipped_not_due, 1u);
  const auto due = m.state(a)->next_due_at;
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, 1'200'000);  // the next five-minute mark after 1,000,000 ms
  m.clock->set(*due);
  auto second = m.evaluator().run(m.options());
  EXPECT_EQ(second->claimed, 1u);
  EXPECT_EQ(m.state(a)->next_due_at, 1'500'000);
}

// A dry run reports what would be claimed but writes no rows, not even the first due instant a
// schedule normally records.
TEST(Pass, DryRunChangesNothing) {
  Memory m;
  const std::string due = m.declare(interval(m, 60));
  core::Trigger s = m.trigger(core::TriggerKind::Schedule);
  s.cron = "*/5 * * * *";
  const std::string sched = m.declare(s);
  // A row left under a member other than the chain root is not adopted.
  const std::string old = m.declare(interval(m, 120));
  const std::string next = m.supersede(old, interval(m, 121));
  // State belongs to the chain root, here `old`. This row sits under `next`, and a dry run must
  // leave it there.
  store::TriggerState left;
  left.last_fired_at = 5;
  m.put_state(next, left);

  auto starter = std::make_shared<RecordingStarter>();
  EvalOptions o = m.options();
  o.dry_run = true;
  auto report = m.evaluator(starter).run(o);
  ASSERT_TRUE(report) << report.error().to_string();
  // The plain interval and the superseded one, each without a row at its root; the schedule is the
  // one counted as not due.
  EXPECT_EQ(report->claimed, 2u);
  EXPECT_EQ(report->skipped_not_due, 1u);
  EXPECT_TRUE(starter->calls.empty());
  EXPECT_FALSE(m.state(due));
  EXPECT_FALSE(m.state(sched));
  EXPECT_TRUE(m.state(next));
  EXPECT_FALSE(m.state(old));
}

// The delay is 30 s times 2^(n-1), capped at an hour: n = 7 gives 30 × 64 = 1920 s, and n = 8
// would give 3840 s and is cut to 3600. The entry for 40 failures checks that the doubling does
// not overflow.
TEST(Backoff, DoublesFromThirtySecondsUpToAnHour) {
  Memory m;
  const core::Trigger plain = m.trigger(core::TriggerKind::Webhook);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> table = {
      {1, 30'000}, {2, 60'000}, {3, 120'000}, {4, 240'000}, {7, 1'920'000}, {8, 3'600'000}, {9, 3'600'000}, {40, 3'600'000}};
  for (auto [n, delay] : table) EXPECT_EQ(backoff_instant(plain, n, 0), delay) << n;
  // An interval longer than the backoff wins, so failing never makes a trigger fire more often
  // than it was declared to.
  EXPECT_EQ(backoff_instant(interval(m, 600), 1, 0), 600'000);
  // Near the end of the range the sum stops at the maximum instead of overflowing.
  EXPECT_EQ(backoff_instant(plain, 1, std::numeric_limits<std::int64_t>::max() - 5), std::numeric_limits<std::int64_t>::max());
}

TEST(Pass, FailuresBackOffAndACleanFiringResets) {
  Memory m;
  // Ten seconds is shorter than every backoff step, so the delays seen here are the backoff's
  // alone.
  const std::string a = m.declare(interval(m, 10));
  auto starter = std::make_shared<RecordingStarter>();
  starter->answer = [](const testing::StartCall&) { return StartOutcome{StartFailed{"RUN-E001: no"}}; };
  const Evaluator ev = m.evaluator(starter);
  std::int64_t now = kNow;
  for (int i = 0; i < 3; ++i) {
    m.clock->set(now);
    auto report = ev.run(m.options());
    ASSERT_EQ(report->cursor_held, std::vector<std::string>{a});
    EXPECT_EQ(report->errors, std::vector<std::string>{a + ": RUN-E001: no"});
    // The next round runs at exactly the instant the failure pushed the trigger to: 30 s, then 60
    // s, then 120 s later.
    now = *m.state(a)->next_due_at;
  }
  auto state = m.state(a);
  EXPECT_EQ(state->consecutive_failures, 3u);
  EXPECT_EQ(state->last_error, "RUN-E001: no");
  EXPECT_EQ(*state->next_due_at - *state->last_fired_at, 120'000);

  // An empty function makes the starter answer Started again. `now` already holds the due time the
  // third failure left.
  starter->answer = nullptr;
  m.clock->set(now);
  ev.run(m.options());
  EXPECT_EQ(m.state(a)->consecutive_failures, 0u);
  EXPECT_FALSE(m.state(a)->last_error);
}

// The claim puts the firing's instant on record before anything of the
// firing is done, and the release takes it off again: a claim that lapsed
// with it (its pass crashed) is carried on at that instant, so a clocked
// trigger's tick keeps its run id, and the run it may have started is
// driven on rather than a second one started.
TEST(Pass, AClaimThatLapsedUnreleasedIsCarriedOnAtItsInstant) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  auto starter = std::make_shared<RecordingStarter>();
  std::optional<store::TriggerState> during;
  starter->answer = [&](const testing::StartCall&) {
    // Read from inside the start call, between claim and release, which is the only time the
    // claimed row can be seen.
    during = m.state(a);
    return StartOutcome{Started{}};
  };
  ASSERT_TRUE(m.evaluator(starter).run(m.options()));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->firing_at, kNow);
  EXPECT_EQ(during->claimed_by, "host-a/1");
  EXPECT_FALSE(m.state(a)->firing_at);

  // A pass that crashed at kNow - 400 s: its claim lapsed unreleased. Its
  // run was started (the starter says so), and is driven on.
  constexpr std::int64_t kCrashedAt = kNow - 400'000;
  // The crash lies at 600'000 and its lease ended at 900'000, 100 s before now. Building on the
  // stored row keeps its other fields, such as the fence.
  store::TriggerState lapsed = *m.state(a);
  lapsed.next_due_at = kCrashedAt;
  lapsed.claimed_by = "host-b/2";
  lapsed.lease_until = kCrashedAt + 300'000;
  lapsed.firing_at = kCrashedAt;
  m.put_state(a, lapsed);
  starter->calls.clear();
  starter->answer = [](const testing::StartCall&) { return StartOutcome{AlreadyStarted{}}; };
  auto report = m.evaluator(starter).run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(starter->calls.size(), 1u);
  // A clocked trigger's item key is its instant written in decimal, with no connector, so keeping
  // the instant keeps the run id.
  const std::string tick = run_id_for(a, std::nullopt, std::to_string(kCrashedAt));
  EXPECT_EQ(starter->calls[0].run_id, tick);
  EXPECT_EQ(starter->calls[0].input["item"], (Json{{"at_ms", kCrashedAt}}));
  // start is asked first and answers AlreadyStarted; only because this claim had lapsed is the run
  // then handed to carry_on.
  EXPECT_EQ(starter->carried_on, std::vector<std::string>{tick});
  EXPECT_EQ(report->duplicates, 1u);
  const store::TriggerState after = *m.state(a);
  EXPECT_FALSE(after.firing_at);
  EXPECT_FALSE(after.claimed_by);
  // The tick is the old one, but bookkeeping uses the present: last fired now, and next due one
  // interval from now.
  EXPECT_EQ(after.last_fired_at, kNow);
  EXPECT_EQ(after.next_due_at, kNow + 60'000);
}

// A firing whose item failed holds its tick as a polling trigger holds its
// cursor: the next firing takes the same item again, and a run that cannot
// be driven on yet fails it again.
TEST(Pass, AFiringWhoseItemFailedTakesTheSameTickAgain) {
  Memory m;
  const std::string a = m.declare(interval(m, 10));
  auto starter = std::make_shared<RecordingStarter>();
  starter->answer = [](const testing::StartCall&) { return StartOutcome{StartFailed{"RUN-E001: no"}}; };
  const Evaluator ev = m.evaluator(starter);
  ASSERT_TRUE(ev.run(m.options()));
  // A release after a failed item keeps firing_at, while a release after success clears it.
  EXPECT_EQ(m.state(a)->firing_at, kNow);
  // The clock is at the backed-off due time, yet the item is still the one of kNow, so the run id
  // repeats.
  m.clock->set(*m.state(a)->next_due_at);
  starter->answer = [](const testing::StartCall&) { return StartOutcome{AlreadyStarted{}}; };
  starter->carry_answer = [](const std::string&) { return StartOutcome{StartFailed{"its lease is held"}}; };
  auto again = ev.run(m.options());
  ASSERT_EQ(starter->calls.size(), 2u);
  EXPECT_EQ(starter->calls[1].run_id, starter->calls[0].run_id);
  // The run exists but could not be driven on, which counts as another failure; treating it as a
  // plain duplicate would release the tick and leave the run stopped.
  EXPECT_EQ(again->errors, std::vector<std::string>{a + ": its lease is held"});
  EXPECT_EQ(m.state(a)->firing_at, kNow);

  m.clock->set(*m.state(a)->next_due_at);
  starter->carry_answer = nullptr;
  auto done = ev.run(m.options());
  EXPECT_EQ(done->errors, std::vector<std::string>{});
  EXPECT_EQ(starter->calls[2].run_id, starter->calls[0].run_id);
  EXPECT_FALSE(m.state(a)->firing_at);
  EXPECT_EQ(m.state(a)->consecutive_failures, 0u);
}

// The first pass only records the due instant. After the firing the row is marked exhausted, and
// that, not the time, keeps the trigger from coming due again however far the clock moves.
TEST(Pass, OnceTriggerFiresOnceAndIsExhausted) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Once);
  t.at_ms = kNow + 10;
  const std::string a = m.declare(t);
  EXPECT_EQ(m.evaluator().run(m.options())->skipped_not_due, 1u);
  EXPECT_EQ(m.state(a)->next_due_at, kNow + 10);
  m.clock->set(kNow + 10);
  EXPECT_EQ(m.evaluator().run(m.options())->claimed, 1u);
  EXPECT_TRUE(m.state(a)->exhausted);
  m.clock->set(kNow + 10'000'000);
  EXPECT_EQ(m.evaluator().run(m.options())->skipped_not_due, 1u);
}

// Both triggers are due since 0. With catchup All the next due time is 0 + 60'000, still in the
// past, so later passes work through the missed ones in turn. With the default the gap is skipped
// and the next is one interval from now.
TEST(Pass, CatchupAllAdvancesOneMissedOccurrencePerPass) {
  Memory m;
  core::Trigger all = interval(m, 60);
  all.catchup = core::TriggerCatchup::All;
  const std::string a = m.declare(all);
  const std::string b = m.declare(interval(m, 61));
  store::TriggerState behind;
  behind.next_due_at = 0;
  m.put_state(a, behind);
  behind.next_due_at = 0;
  m.put_state(b, behind);
  m.evaluator().run(m.options());
  EXPECT_EQ(m.state(a)->next_due_at, 60'000);
  EXPECT_EQ(m.state(b)->next_due_at, kNow + 61'000);
}

TEST(Pass, LostReleaseReportsTheClaimLoss) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  auto starter = std::make_shared<RecordingStarter>();
  // While the firing runs, another evaluator takes the trigger over.
  starter->answer = [&](const testing::StartCall&) {
    store::TriggerState other = *m.state(a);
    // A raised fence is what a real takeover leaves behind. The release compares against the row
    // it claimed, so it no longer matches.
    other.fence += 1;
    other.claimed_by = "other/9";
    m.put_state(a, other);
    return StartOutcome{Started{}};
  };
  auto report = m.evaluator(starter).run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  // The run was started, but a firing whose release is refused does not count as claimed.
  EXPECT_EQ(report->claimed, 0u);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0], "TRG-E005: claim on trigger " + a +
                                   " was lost \u2014 its lease expired and another evaluator took over; this "
                                   "firing's release was refused");
  // The refused release must not overwrite the row, or it would free a claim that now belongs to
  // the other evaluator.
  EXPECT_EQ(m.state(a)->claimed_by, "other/9");
}

TEST(Pass, APassDuringAnotherFiringSkipsTheLeasedTrigger) {
  Memory m;
  const std::string a = m.declare(interval(m, 60));
  const std::string b = m.declare(interval(m, 61));  // newer: fired first
  auto starter = std::make_shared<RecordingStarter>();
  std::optional<EvalReport> nested;
  starter->answer = [&](const testing::StartCall& call) {
    // The nested pass runs while b is claimed and a is still untouched. It has no starter, so it
    // ingests its items and can't call back into this answer.
    if (call.input["trigger"] == b) nested = *m.evaluator().run(m.options());
    return StartOutcome{Started{}};
  };
  auto outer = m.evaluator(starter).run(m.options());
  ASSERT_TRUE(outer && nested);
  EXPECT_EQ(nested->skipped_locked, 1u);
  EXPECT_EQ(nested->claimed, 1u);  // a, which nobody held yet
  EXPECT_EQ(outer->claimed, 1u);
  // The outer pass must read a's row when it gets to it; a copy from the start of the pass would
  // still show it as due.
  EXPECT_EQ(outer->skipped_not_due, 1u);  // a, already fired by the nested pass
  EXPECT_EQ(m.state(a)->fence, 1u);
  EXPECT_EQ(m.state(b)->fence, 1u);
}

}  // namespace
}  // namespace kelno::trigger

namespace kelno::trigger {
namespace {

// A trigger whose next occurrence can't be computed becomes one error line, and it is counted
// neither as claimed nor as not due. The interval trigger still fires.
TEST(Pass, OneScheduleErrorIsReportedAndThePassGoesOn) {
  testing::Memory m;
  core::Trigger s = m.trigger(core::TriggerKind::Schedule);
  s.cron = "*/5 * * * *";
  const std::string sched = m.declare(s);
  core::Trigger i = m.trigger(core::TriggerKind::Interval);
  i.interval_secs = 60;
  m.declare(i);
  // Past the end of the calendar the schedule has no next occurrence to find.
  m.clock->set(std::numeric_limits<std::int64_t>::max() - 1);
  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->claimed, 1u);
  EXPECT_EQ(report->skipped_not_due, 0u);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_TRUE(report->errors[0].starts_with(sched.substr(0, 12) + ": TRG-E006: schedule \"*/5 * * * *\" is unusable"))
      << report->errors[0];
}

}  // namespace
}  // namespace kelno::trigger

namespace kelno::trigger {
namespace {

TEST(Pass, ConcurrentPassesFireEachTriggerExactlyOnce) {
  testing::Memory m;
  std::vector<std::string> addresses;
  for (std::uint32_t i = 0; i < 40; ++i) {
    core::Trigger t = m.trigger(core::TriggerKind::Interval);
    // Forty different intervals, so the triggers differ in content. Declaring them before the
    // threads start also keeps the fixture's workflow cache from being written concurrently.
    t.interval_secs = 60 + i;
    addresses.push_back(m.declare(t));
  }
  EvalReport first, second;
  {
    // Each thread writes its own report, and both are read only after the joins.
    std::thread a([&] { first = *m.evaluator().run(m.options()); });
    std::thread b([&] { second = *m.evaluator().run(m.options()); });
    a.join();
    b.join();
  }
  EXPECT_EQ(first.claimed + second.claimed, 40u);
  // Each pass puts every trigger into exactly one of these three counters: claimed, leased by the
  // other pass, or already fired and so no longer due.
  EXPECT_EQ(first.claimed + first.skipped_locked + first.skipped_not_due, 40u);
  EXPECT_EQ(second.claimed + second.skipped_locked + second.skipped_not_due, 40u);
  // Without a starter, each claim ingests one item, so a double firing would show up here or as a
  // fence of 2 below.
  EXPECT_EQ(first.ingested + second.ingested, 40u);
  for (const auto& address : addresses) EXPECT_EQ(m.state(address)->fence, 1u) << address;
}

}  // namespace
}  // namespace kelno::trigger
