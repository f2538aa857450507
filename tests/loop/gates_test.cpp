// Counting new activity, the gates of a pass and the run-outcome document.
#include <gtest/gtest.h>

#include "loop/engine/engine.hpp"
#include "loop/engine/gates.hpp"
#include "memory_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::MemorySubstrate;

// The text is a whole number and one lower-case unit, with outer blanks allowed, and the result is
// in milliseconds: 90d is 90 * 86400000 = 7776000000. The largest accepted case,
// 9223372036854775s, gives 9223372036854775000, which still fits a signed 64-bit integer.
TEST(IfStaleTest, ParsesDigitsAndOneUnit) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"90d", 7776000000},         {"12h", 43200000},      {"  5m  ", 300000},  {"0s", 0},
      {"10x", std::nullopt},       {"h", std::nullopt},    {"15", std::nullopt}, {"1.5h", std::nullopt},
      {"2w", std::nullopt},        {"5H", std::nullopt},   {"5ms", std::nullopt}, {"-5m", std::nullopt},
      {"9223372036854775807s", std::nullopt},  // the product leaves the range
      {"99999999999999999999d", std::nullopt},  // the number does
      {"9223372036854775s", 9223372036854775000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_if_stale(c.text), c.want) << c.text;
}

// The four counts are new grains, error events, events and distinct sessions. With no watermark
// the seven grains are two facts, two tools and three events; the goal and the two grains in the
// loop and agent namespaces add nothing.
TEST(CountNewTest, CountsAfterTheWatermarkOutsideLoopAndAgentNamespaces) {
  MemorySubstrate s;
  s.add("fact", "shared", core::Json::object(), 100);
  s.add("fact", "shared", core::Json::object(), 101);
  // Only the boolean true makes an error; the string "true" on the next grain does not, so the
  // error count stays at 1.
  s.add("tool", "shared", core::Json{{"is_error", true}}, 200);
  s.add("tool", "shared", core::Json{{"is_error", "true"}}, 200);
  s.add("event", "shared", core::Json{{"session_id", "a"}}, 300);
  s.add("event", "shared", core::Json{{"session_id", "a"}}, 300);
  // A session id that is not a string still counts as an event but names no session. With "a" used
  // twice, that gives three events and one session.
  s.add("event", "shared", core::Json{{"session_id", 7}}, 300);
  s.add("observation", "kelno-loop", core::Json::object(), 300);
  s.add("fact", "agent:harness", core::Json::object(), 300);
  s.add("goal", "shared", core::Json::object(), 300);

  EXPECT_EQ(count_new(s, std::nullopt).value(), (NewCounts{7, 1, 3, 1}));
  // The lower bound is the watermark plus one: a grain at the watermark is
  // the previous pass's.
  EXPECT_EQ(count_new(s, 100).value(), (NewCounts{6, 1, 3, 1}));
  EXPECT_EQ(count_new(s, 300).value(), (NewCounts{}));
  // Adding one to this watermark would overflow, so the largest value has to be handled apart and
  // count nothing.
  EXPECT_EQ(count_new(s, INT64_MAX).value(), (NewCounts{}));
}

// An empty optional means the option was not given, which is different from 0: a minimum of 0 is
// met by any count, and a stale bound of 0 is reached at once.
RunOptions opts(std::optional<std::uint64_t> min_new, std::optional<std::uint64_t> min_new_errors,
                std::optional<std::int64_t> if_stale_ms, bool full_sweep) {
  RunOptions o;
  o.min_new = min_new;
  o.min_new_errors = min_new_errors;
  o.if_stale_ms = if_stale_ms;
  o.full_sweep = full_sweep;
  return o;
}

constexpr auto kNo = std::nullopt;

// Minimums come first, and meeting either one is enough: 4 new grains miss a minimum of 100, but 1
// error meets a minimum of 1 and the pass runs. A met minimum also lets a pass run before its
// stale bound. A full sweep skips the cadence but not an unmet minimum.
TEST(GateTest, MinimumsStalenessAndCadenceInTheirOrder) {
  constexpr std::int64_t kNow = 10'000'000;
  // A default state has no earlier pass, so neither a stale bound nor an hourly cadence can hold
  // the pass back.
  const LoopState never;
  // The last pass was 1800000 ms ago. A bound of exactly 1800000 counts as reached, while one of
  // 3600000 does not.
  const LoopState half_hour{kNow - 1'800'000, kNow - 1'800'000, std::nullopt};
  const NewCounts four{4, 0, 0, 0};
  Policy every_sessions;
  // The cadence compares the session count, the last of the four: 1 session is not due and 2 are.
  every_sessions.cadence.every_sessions = 2;
  Policy every_hour;
  every_hour.cadence.every_ms = 3'600'000;

  struct Case {
    std::string label;
    RunOptions options;
    // The cases point at the policies above, which therefore have to be declared first and outlive
    // the table.
    const Policy* policy;
    LoopState state;
    NewCounts counts;
    std::optional<SkipReason> want;
  };
  const Policy plain;
  const std::vector<Case> cases = {
      {"bare", RunOptions{}, &plain, half_hour, {}, std::nullopt},
      {"min_new unmet with full_sweep", opts(5, kNo, kNo, true), &plain, never, four,
       SkipReason::MinNewNotMet},
      {"min_new zero", opts(0, kNo, kNo, false), &plain, half_hour, {}, std::nullopt},
      {"min_new_errors met", opts(100, 1, kNo, false), &plain, half_hour, {4, 1, 0, 0}, std::nullopt},
      {"stale bound not reached", opts(kNo, kNo, 3'600'000, false), &plain, half_hour, four, SkipReason::NotStale},
      {"stale bound, minimum given", opts(100, kNo, 3'600'000, false), &plain, half_hour, {3, 0, 0, 0},
       SkipReason::MinNewNotMet},
      {"stale bound, never ran", opts(kNo, kNo, 3'600'000, false), &plain, never, {}, std::nullopt},
      {"stale bound reached", opts(kNo, kNo, 1'800'000, false), &plain, half_hour, {}, std::nullopt},
      {"zero bound", opts(kNo, kNo, 0, false), &plain, LoopState{kNow, kNow, std::nullopt}, {}, std::nullopt},
      {"stale bound, minimum met", opts(4, kNo, 3'600'000, false), &plain, half_hour, four, std::nullopt},
      {"cadence sessions not due", RunOptions{}, &every_sessions, half_hour, {3, 0, 3, 1}, SkipReason::CadenceNotDue},
      {"cadence sessions due", RunOptions{}, &every_sessions, half_hour, {4, 0, 4, 2}, std::nullopt},
      {"cadence not due, full sweep", opts(kNo, kNo, kNo, true), &every_sessions, half_hour, {}, std::nullopt},
      {"every_ms never ran", RunOptions{}, &every_hour, never, {}, std::nullopt},
      {"every_ms not yet", RunOptions{}, &every_hour, half_hour, {}, SkipReason::CadenceNotDue},
      // A bound decides alone; the cadence is not asked.
      {"bound wins over cadence", opts(kNo, kNo, 0, false), &every_sessions, half_hour, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pass_gate(c.options, *c.policy, c.state, c.counts, kNow), c.want) << c.label;
  }
}

// A skipped result takes only the first two counts into its document; the event and session
// counts, 2 and 1 here, are not written. The funnel and the decider appear only when they are set.
TEST(RunResultTest, SkippedAndRanDocuments) {
  EXPECT_EQ(write_run_result(RunResult::skipped(SkipReason::CadenceNotDue, {4, 1, 2, 1})),
            R"({"outcome":"skipped","skip_reason":"cadence_not_due","new_grains":4,"new_error_events":1,)"
            R"("proposed":0,"deduped":0,"stored":0,"auto_applied":0,"analyzers_run":[],"analyzers_skipped":[],)"
            R"("withdrawn":0})");
  RunResult ran;
  ran.ran = true;
  ran.proposed = 3;
  ran.deduped = 1;
  ran.stored = 2;
  ran.analyzers_run = {"loop.a/1"};
  ran.analyzers_skipped = {{"loop.b/1", "disabled"}};
  // Setting an empty funnel is enough to have all its zero counters written out.
  ran.llm_funnel = LlmFunnel{};
  ran.llm_funnel->dropped_near_duplicate = 2;
  // The last member is left empty, and the expected text shows that its key is then omitted rather
  // than written as null.
  ran.decider = DeciderReport{"cmd", true, 3, 1, std::nullopt};
  EXPECT_EQ(write_run_result(ran),
            R"({"outcome":"ran","new_grains":0,"new_error_events":0,"proposed":3,"deduped":1,"stored":2,)"
            R"("auto_applied":0,"analyzers_run":["loop.a/1"],"analyzers_skipped":[{"id":"loop.b/1","reason":"disabled"}],)"
            R"("llm_funnel":{"evidence":0,"proposed":0,"cited":0,"dropped_uncited":0,"dropped_target":0,"grounded":0,)"
            R"("ground_verdicts":0,"ground_call_failed":false,"kept":0,"stored":0,"dropped_near_duplicate":2},)"
            R"("withdrawn":0,"decider":{"backend":"cmd","calibrated":true,"calls":3,"failed_calls":1}})");
}

}  // namespace
}  // namespace kelno::loop
