/*
 * Checks how a trigger's next firing time is computed, and how cron text, zone names, whole
 * triggers and context queries are accepted or refused. A time case builds a trigger, asks
 * next_due_after() for the first instant after a given one, and compares epoch milliseconds. The
 * DueCase tables take that path through expect_next_due(), schedule() and next(). Refusals are
 * compared by their text, whole or by prefix, so rewording a message breaks these tests.
 */
#include "core/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>

#include "core/schedule/context_query.hpp"
#include "core/schedule/zone.hpp"

namespace kelno::core::schedule {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Epoch milliseconds of a UTC wall-clock time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), cctz::utc_time_zone())
             .time_since_epoch()
             .count() *
         1000;
}

// Without a zone the config stays as the constructor left it, and the cases then expect UTC. A
// zone name is stored unchecked, so a bad one is met only by next_due_after() or validate().
Trigger schedule(std::string cron, std::optional<std::string> zone = std::nullopt) {
  Trigger t(TriggerKind::Schedule, std::string(64, 'a'));
  t.cron = std::move(cron);
  if (zone) t.config = nlohmann::json{{"int:timezone", *zone}};
  return t;
}

// An error and a trigger with no further firing both come back as -1, but only the error fails the
// expectation here. Tests that expect no firing read next_due_after() directly, since -1 is itself
// an instant just before the epoch.
std::int64_t next(const Trigger& t, std::int64_t after) {
  auto r = next_due_after(t, after);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r && *r ? **r : -1;
}

TEST(CronParse, AcceptsTheDialect) {
  for (const char* text : {"0 9 * * *", "30 0 9 * * *", "*/15 0-6,22 1,15 JAN-mar ?", "@DAILY",
                           "@Yearly", "0 0 * * 7", "0 0 * * sun-sat", "5/10 * * * *"}) {
    EXPECT_TRUE(parse_cron(text).has_value()) << text;
  }
}

TEST(CronParse, RefusalsCarryTheScheduleAndTheReason) {
  struct Case {
    const char* text;
    const char* detail;
  } cases[] = {
      {"", "cron expression is empty"},
      {"* * *", "expected 5 fields (minute hour day-of-month month day-of-week) or 6 with a "
                "leading seconds field, got 3"},
      {"61 * * * *", "invalid minute field '61': 61 is outside 0-59"},
      {"* * * * 8", "invalid day-of-week field '8': 8 is outside 0-7"},
      {"*/0 * * * *", "invalid minute field '*/0': step must be at least 1"},
      {"5-1 * * * *", "invalid minute field '5-1': range 5-1 runs backwards"},
      {"@midnight", "unknown nickname '@midnight' (accepted: @yearly, @annually, @monthly, "
                    "@weekly, @daily, @hourly)"},
  };
  for (const auto& c : cases) {
    auto r = parse_cron(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(),
              std::string("TRG-E006: schedule ") + quote_text(c.text) + " is unusable: " + c.detail);
  }
}

TEST(CronMatch, DayOfMonthAndDayOfWeekCombineByOr) {
  // 2025-06-01 is a Sunday. "13 * 1": the 13th or any Monday.
  auto spec = *parse_cron_pattern("0 0 13 * 1");
  EXPECT_TRUE(spec.matches(cctz::civil_second(2025, 6, 2, 0, 0, 0)));   // Monday
  EXPECT_TRUE(spec.matches(cctz::civil_second(2025, 6, 13, 0, 0, 0)));  // Friday the 13th
  EXPECT_FALSE(spec.matches(cctz::civil_second(2025, 6, 3, 0, 0, 0)));
  // With day-of-month "*", only the weekday decides; 7 is Sunday.
  auto sundays = *parse_cron_pattern("0 0 * * 7");
  EXPECT_TRUE(sundays.matches(cctz::civil_second(2025, 6, 1, 0, 0, 0)));
  EXPECT_FALSE(sundays.matches(cctz::civil_second(2025, 6, 2, 0, 0, 0)));
}

TEST(NextDue, IntervalOnceAndClocklessKinds) {
  // The wait counts from the given instant: 1000 + 60 * 1000 = 61000. From kMax - 1 the sum would
  // overflow, and the result is held at kMax instead.
  Trigger interval(TriggerKind::Interval, "w");
  interval.interval_secs = 60;
  EXPECT_EQ(next(interval, 1000), 61000);
  EXPECT_EQ(next(interval, kMax - 1), kMax);
  interval.interval_secs.reset();
  EXPECT_EQ(next_due_after(interval, 0).error().to_string(),
            "TRG-E001: malformed trigger declaration: a interval trigger needs interval_secs");

  // The comparison is strict: 4999 still has the firing at 5000 ahead, 5000 itself has none. A
  // spent once trigger and a webhook give a successful empty result, not an error.
  Trigger once(TriggerKind::Once, "w");
  once.at_ms = 5000;
  EXPECT_EQ(next(once, 4999), 5000);
  EXPECT_EQ(next_due_after(once, 5000).value(), std::nullopt);
  EXPECT_EQ(next_due_after(Trigger(TriggerKind::Webhook, "w"), 0).value(), std::nullopt);
}

// after is exclusive: a pattern that matches at exactly that instant yields the following match.
// Both instants are epoch milliseconds, whatever the zone.
struct DueCase {
  const char* cron;
  std::optional<std::string> zone;
  std::int64_t after;
  std::int64_t expected;
};

void expect_next_due(std::span<const DueCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(next(schedule(c.cron, c.zone), c.after), c.expected)
        << c.cron << " " << c.zone.value_or("UTC") << " after " << c.after;
  }
}

TEST(NextDue, CronInUtcAndInZones) {
  // New York is at UTC-5 in winter and UTC-4 in summer. On 2025-03-09, 09:00 EDT is therefore
  // 13:00 UTC, and the missing 02:30 becomes 03:00 EDT, 07:00 UTC. On 2025-11-02 the first 01:30
  // is 05:30 UTC; the second, at 06:30 UTC, is skipped, so the next firing is 06:30 UTC on the
  // 3rd. Kolkata is at UTC+5:30, which puts 09:00 at 03:30 UTC.
  const DueCase cases[] = {
      {"0 9 * * *", std::nullopt, utc(2025, 1, 6, 8, 59, 59), utc(2025, 1, 6, 9, 0)},
      {"0 9 * * *", std::nullopt, utc(2025, 1, 6, 9, 0), utc(2025, 1, 7, 9, 0)},
      {"0 9 * * *", std::nullopt, utc(2025, 1, 6, 9, 0) - 1, utc(2025, 1, 6, 9, 0)},
      {"30 0 9 * * *", std::nullopt, utc(2025, 1, 6, 8, 0), utc(2025, 1, 6, 9, 0, 30)},
      {"0 9 * * *", "Utc", utc(2025, 1, 6, 8, 0), utc(2025, 1, 6, 9, 0)},
      // Before the epoch: floor division keeps the millisecond on the right day.
      {"0 0 * * *", std::nullopt, -1, 0},
      // Spring forward in New York (2025-03-09, 02:00 EST -> 03:00 EDT).
      {"0 9 * * *", "America/New_York", utc(2025, 3, 9, 5, 0), utc(2025, 3, 9, 13, 0)},
      {"30 2 * * *", "America/New_York", utc(2025, 3, 9, 5, 0), utc(2025, 3, 9, 7, 0)},
      // Fall back (2025-11-02, 02:00 EDT -> 01:00 EST): 01:30 fires once, first pass.
      {"30 1 * * *", "America/New_York", utc(2025, 11, 2, 4, 0), utc(2025, 11, 2, 5, 30)},
      {"30 1 * * *", "America/New_York", utc(2025, 11, 2, 5, 30), utc(2025, 11, 3, 6, 30)},
      // `after` in the second pass of the repeated hour, many matches left in it:
      // they all fired in the first pass, so the next is 02:00 EST.
      {"*/5 * * * *", "America/New_York", utc(2025, 11, 2, 6, 10), utc(2025, 11, 2, 7, 0)},
      {"*/5 * * * *", "America/New_York", utc(2025, 11, 2, 5, 10), utc(2025, 11, 2, 5, 15)},
      {"0 9 * * *", "Asia/Kolkata", utc(2025, 1, 6, 0, 0), utc(2025, 1, 6, 3, 30)},
  };
  expect_next_due(cases);
}

// 7 spells Sunday wherever 0 does: alone, at the end of a range (however the
// range spells it) and as the start of a step. 2025-01-01 is a Wednesday.
TEST(NextDue, SundayWrittenAsSeven) {
  // From Wednesday the 1st, 7/2 fires on Thursday the 2nd; after Saturday the 4th it comes round
  // to Sunday the 5th. 1/2 gives Monday, Wednesday and Friday, so after Friday the 3rd it waits
  // until Monday the 6th. 5-7/2 gives Friday and Sunday, skipping Saturday.
  const DueCase cases[] = {
      // 7/2 steps as 0/2 does: Sunday, Tuesday, Thursday, Saturday.
      {"0 12 * * 7/2", std::nullopt, utc(2025, 1, 1, 0, 0), utc(2025, 1, 2, 12, 0)},
      {"0 12 * * 7/2", std::nullopt, utc(2025, 1, 4, 12, 0), utc(2025, 1, 5, 12, 0)},
      {"0 12 * * 7/1", std::nullopt, utc(2025, 1, 1, 0, 0), utc(2025, 1, 1, 12, 0)},
      // The 15th or the weekdays of the step: a Sunday fires.
      {"0 12 15 * 7/2", std::nullopt, utc(2025, 1, 11, 12, 0), utc(2025, 1, 12, 12, 0)},
      // A step from a weekday still ends at Saturday: 1/2 never reaches Sunday.
      {"0 12 * * 1/2", std::nullopt, utc(2025, 1, 3, 12, 0), utc(2025, 1, 6, 12, 0)},
      // Ranges ending at Sunday, as a name, as 7 and as 0.
      {"0 12 * * MON-SUN", std::nullopt, utc(2025, 1, 4, 12, 0), utc(2025, 1, 5, 12, 0)},
      {"0 12 * * 1-7", std::nullopt, utc(2025, 1, 4, 12, 0), utc(2025, 1, 5, 12, 0)},
      {"0 12 * * 5-7", std::nullopt, utc(2025, 1, 5, 12, 0), utc(2025, 1, 10, 12, 0)},
      {"0 12 * * 6-0", std::nullopt, utc(2025, 1, 5, 12, 0), utc(2025, 1, 11, 12, 0)},
      {"0 12 * * 5-7/2", std::nullopt, utc(2025, 1, 3, 12, 0), utc(2025, 1, 5, 12, 0)},
      // 2025-03-09, a Sunday, springs forward in New York: 02:30 does not
      // exist and fires at 03:00 EDT.
      {"30 2 * * SAT-SUN", "America/New_York", utc(2025, 3, 8, 12, 0), utc(2025, 3, 9, 7, 0)},
      // 2025-11-02, a Sunday, falls back: 01:30 fires in the first pass only,
      // then on Friday at 01:30 EST.
      {"30 1 * * 5-7", "America/New_York", utc(2025, 11, 2, 4, 0), utc(2025, 11, 2, 5, 30)},
      {"30 1 * * 5-7", "America/New_York", utc(2025, 11, 2, 5, 30), utc(2025, 11, 7, 6, 30)},
  };
  expect_next_due(cases);
  // A 7 that opens a range is not read as 0: 7-1 is refused, although 6-0 and sun-sat are
  // accepted.
  EXPECT_FALSE(parse_cron("0 12 * * 7-1").has_value());
}

TEST(NextDue, UnknownZoneAndNeverMatchingPattern) {
  auto r = next_due_after(schedule("0 9 * * *", "Mars/Olympus"), 0);
  EXPECT_EQ(r.error().to_string(), "TRG-E006: schedule \"0 9 * * *\" is unusable: timezone "
                                   "\"Mars/Olympus\" is not a zone name this build knows");
  // Each field of 30 February is in range, but the date never comes. That is an error in the outer
  // result, unlike the empty success a webhook gives.
  EXPECT_FALSE(next_due_after(schedule("0 0 30 2 *"), 0).has_value());
}

TEST(Zone, NamesAreCheckedBeforeTheLoader) {
  // Loading a real zone first shows that zone data is present, so the refusals below are not just
  // the effect of an empty database.
  EXPECT_TRUE(load_zone("America/New_York").has_value());
  for (const char* bad : {"", "/etc/passwd", "../../etc/passwd", "America/../UTC", "Europe/Paris ",
                          "localtime", "Fixed/UTC+05:00", "America"}) {
    EXPECT_FALSE(load_zone(bad).has_value()) << bad;
  }
}

TEST(AdvanceAfterFiring, CatchupRules) {
  Trigger daily = schedule("0 9 * * *");
  // The last firing was on 1 January and it is now noon on the 11th, so the firings of 2 to 11
  // January were missed.
  const std::int64_t fired = utc(2025, 1, 1, 9, 0);
  const std::int64_t now = utc(2025, 1, 11, 12, 0);
  EXPECT_EQ(advance_after_firing(daily, now, now).value(), next(daily, now));
  daily.catchup = TriggerCatchup::All;
  // All moves one step from the firing just made, to 2 January, though that is already past. Last
  // skips the missed days and takes the first firing after now.
  EXPECT_EQ(advance_after_firing(daily, fired, now).value(), utc(2025, 1, 2, 9, 0));
  daily.catchup = TriggerCatchup::Last;
  EXPECT_EQ(advance_after_firing(daily, fired, now).value(), utc(2025, 1, 12, 9, 0));
}

TEST(RenderLocal, OnlyForZonedSchedules) {
  EXPECT_EQ(render_local(schedule("0 9 * * *", "America/New_York"), utc(2025, 1, 6, 14, 0)),
            "2025-01-06T09:00:00-05:00 America/New_York");
  // UTC named outright gives no local text, and neither does a trigger of another kind.
  EXPECT_EQ(render_local(schedule("0 9 * * *", "UTC"), 0), std::nullopt);
  Trigger interval(TriggerKind::Interval, "w");
  EXPECT_EQ(render_local(interval, 0), std::nullopt);
}

TEST(Validate, AuthoringCheckInOrder) {
  const std::string addr(64, 'b');
  auto check = [](const Trigger& t) {
    auto r = validate(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  Trigger ok = schedule("0 9 * * *", "Asia/Kolkata");
  // The address is accepted with the sha256: prefix here; the cases below pass it bare and still
  // get as far as their own fault.
  ok.workflow = "sha256:" + addr;
  EXPECT_EQ(check(ok), "ok");

  Trigger incoherent(TriggerKind::Interval, addr);
  EXPECT_EQ(check(incoherent),
            "TRG-E001: malformed trigger declaration: a interval trigger needs a non-zero interval_secs");

  Trigger bad_workflow = schedule("0 9 * * *");
  bad_workflow.workflow = "sha256:xyz";
  // rfind(text, 0) can match only at position 0, so this tests a prefix and leaves open what
  // follows FMT-E001.
  EXPECT_EQ(check(bad_workflow).rfind("TRG-E002: workflow sha256:xyz does not resolve: FMT-E001", 0), 0u);

  Trigger bad_zone = schedule("0 9 * * *", "Mars/Olympus");
  bad_zone.workflow = addr;
  EXPECT_EQ(check(bad_zone),
            "TRG-E006: schedule \"0 9 * * *\" is unusable: timezone \"Mars/Olympus\" is not an "
            "IANA zone name this build's zone data knows (e.g. \"America/New_York\", "
            "\"Asia/Kolkata\", \"UTC\")");

  Trigger never = schedule("0 0 30 2 *");
  never.workflow = addr;
  EXPECT_EQ(check(never).rfind("TRG-E006: schedule \"0 0 30 2 *\" is unusable: the pattern matches no date", 0), 0u);

  Trigger query(TriggerKind::Webhook, addr);
  query.context_query = "q($a = x)";
  EXPECT_EQ(check(query), "TRG-E001: malformed trigger declaration: context_query: pointer \"x\" "
                          "for $a must be a JSON pointer starting with '/'");

  Trigger memory(TriggerKind::Memory, addr);
  memory.predicate = "subject = 'x'";
  EXPECT_EQ(check(memory).rfind("TRG-E001: malformed trigger declaration: stored predicate is unreadable", 0), 0u);
}

TEST(Validate, CompositeMembersComeFromTheReader) {
  Trigger t(TriggerKind::Composite, std::string(64, 'c'));
  // The declared labels are a and c, while the reader reports a and b whatever JSON it is given.
  // So b is refused as undeclared, and the predicate's own content plays no part.
  t.members = {{"a", "x"}, {"c", "y"}};
  t.predicate = nlohmann::json{{"kind", "and"}};
  PredicateReader reader = [](const nlohmann::json&) -> TriggerResult<std::vector<std::string>> {
    return std::vector<std::string>{"a", "b"};
  };
  EXPECT_EQ(validate(t, reader).error().to_string(),
            "TRG-E008: composite trigger being declared references member 'b' which it does not "
            "declare");
}

TEST(ContextQuery, Grammar) {
  auto spec = parse_context_query("  recent.items ( $id = /id , $ts=/meta/ts ) ");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->name, "recent.items");
  EXPECT_EQ(spec->params.size(), 2u);
  // Small differences pick the message: '( )' is an empty list, a trailing comma leaves an empty
  // binding, and '$' alone is a bad name, not a missing '$'.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"q(", "missing closing ')' after parameter bindings"},
      {"bad name", "\"bad name\" is not a saved-query name (allowed: [A-Za-z0-9_.-])"},
      {"q( )", "empty parameter list — drop the parentheses for a parameterless query"},
      {"q(a)", "binding \"a\" is not of the form $param = /json/pointer"},
      {"q(a=/x)", "parameter \"a\" must start with '$'"},
      {"q($=/x)", "$ is not a parameter name (allowed: [A-Za-z0-9_])"},
      {"q($a=/x,$a=/y)", "parameter $a is bound twice"},
      {"q($a=/x,)", "binding \"\" is not of the form $param = /json/pointer"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_context_query(c.text).error(), c.message) << c.text;
}

}  // namespace
}  // namespace kelno::core::schedule
