#pragma once
// The cron dialect of schedule triggers, parsed by our own parser:
//   [second] minute hour day-of-month month day-of-week
// Five fields mean second 0. Each field is a comma list of `*`, `v`, `a-b`,
// each optionally followed by `/step` (`v/step` runs from v to the field's
// maximum). `?` is `*`. Months take JAN…DEC and days SUN…SAT in any case;
// day of week 0 and 7 are both Sunday. The nicknames @yearly, @annually,
// @monthly, @weekly, @daily and @hourly are accepted in any case.
// When day of month and day of week are both restricted a day matches if
// either does; a field written `*` leaves the decision to the other.
#include <bitset>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/civil_time.h>

namespace kelno::core::schedule {

struct CronSpec {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // bits 1..31
  std::bitset<13> months;         // bits 1..12
  std::bitset<7> days_of_week;    // bit 0 = Sunday
  bool dom_star = false;
  bool dow_star = false;

  bool matches_day(const cctz::civil_day& day) const;
  bool matches(const cctz::civil_second& t) const;
};

// The parser's own message on failure.
std::expected<CronSpec, std::string> parse_cron_pattern(std::string_view text);

// "2025-03-09T02:30:00".
std::string civil_text(const cctz::civil_second& t);

// How far ahead a search looks: every satisfiable pattern matches within
// this many years of any instant (29 February recurs within eight).
inline constexpr int kCronSearchYears = 10;

// The first wall-clock time strictly after `start` that matches, looking at
// most kCronSearchYears ahead; the message names the bound on failure.
std::expected<cctz::civil_second, std::string> next_cron_match(const CronSpec& spec,
                                                               const cctz::civil_second& start);

}  // namespace kelno::core::schedule
