/*
 * Turns a written time window into inclusive bounds in milliseconds since the Unix epoch.
 * parse_time_window splits off the BETWEEN and BEFORE forms and hands each endpoint to
 * parse_point, which tries epoch milliseconds, named days, ISO 8601 and relative ages in turn. A
 * point comes back as its first and last millisecond, so whole days and instants are handled alike
 * and the caller picks the end it needs. Days are UTC days, and a time without an offset is read
 * as UTC.
 */
#include "cal/exec/time_window.hpp"

#include <chrono>
#include <limits>
#include <string>

namespace kelno::cal {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

struct PointSpan {
  std::int64_t start;
  std::int64_t end;  // inclusive
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

// Case-insensitive search for a whole word surrounded by blanks.
std::size_t ifind_word(std::string_view s, std::string_view word) {
  // Starts at 1 because the word needs a blank before it, which is why parse_time_window leaves
  // the blank after BETWEEN in the text it searches.
  for (std::size_t i = 1; i + word.size() + 1 <= s.size(); ++i) {
    if (s[i - 1] == ' ' && iequal(s.substr(i, word.size()), word) &&
        (i + word.size() == s.size() || s[i + word.size()] == ' ')) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Reads exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
  // The length check comes first, so callers may ask past the end of the text and get nullopt.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  // Eighteen digits stay below the int64 maximum of about 9.2e18, so the loop can't overflow.
  // Signs are not accepted.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> unit_ms(std::string_view unit) {
  // Drops a plural s, as in days; the size check keeps the unit "s" itself from becoming empty.
  if (unit.size() > 1 && lower(unit.back()) == 's') unit.remove_suffix(1);
  if (iequal(unit, "s") || iequal(unit, "sec") || iequal(unit, "second")) return 1000;
  if (iequal(unit, "m") || iequal(unit, "min") || iequal(unit, "minute")) return 60'000;
  if (iequal(unit, "h") || iequal(unit, "hour")) return 3'600'000;
  if (iequal(unit, "d") || iequal(unit, "day")) return kDayMs;
  if (iequal(unit, "w") || iequal(unit, "week")) return 7 * kDayMs;
  return std::nullopt;
}

std::int64_t day_start(std::int64_t ms) {
  std::int64_t d = ms / kDayMs;
  // Division rounds toward zero, so a time before the epoch needs one day less: for -1 the
  // quotient 0 becomes -1 and the day starts at -86400000.
  if (ms % kDayMs < 0) --d;
  return d * kDayMs;
}

std::optional<PointSpan> parse_iso(std::string_view s) {
  const auto y = digits(s, 0, 4);
  const auto mo = digits(s, 5, 2);
  const auto d = digits(s, 8, 2);
  if (!y || !mo || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t day =
      static_cast<std::int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * kDayMs;
  // A bare date covers its whole day, up to 23:59:59.999.
  if (s.size() == 10) return PointSpan{day, day + kDayMs - 1};
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const auto hh = digits(s, 11, 2);
  const auto mm = digits(s, 14, 2);
  if (!hh || !mm || s.size() < 16 || s[13] != ':' || *hh > 23 || *mm > 59) return std::nullopt;
  std::int64_t ms = day + *hh * 3'600'000LL + *mm * 60'000LL;
  std::size_t pos = 16;
  if (pos < s.size() && s[pos] == ':') {
    const auto ss = digits(s, pos + 1, 2);
    // 60 is accepted for a leap second; 23:59:60 comes out as midnight of the next day.
    if (!ss || *ss > 60) return std::nullopt;
    ms += *ss * 1000LL;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::int64_t frac = 0;
      int scale = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Keeps three digits and drops the rest without rounding: .1239 adds 123 ms, and .5 is
        // padded below to 500.
        if (scale < 3) {
          frac = frac * 10 + (s[pos] - '0');
          ++scale;
        }
        ++pos;
      }
      if (scale == 0) return std::nullopt;
      while (scale < 3) {
        frac *= 10;
        ++scale;
      }
      ms += frac;
    }
  }
  if (pos == s.size()) return PointSpan{ms, ms};
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return PointSpan{ms, ms};
  if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':') return std::nullopt;
    const std::int64_t offset = *oh * 3'600'000LL + *om * 60'000LL;
    // A positive offset is ahead of UTC, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
    ms += s[pos] == '+' ? -offset : offset;
    return PointSpan{ms, ms};
  }
  return std::nullopt;
}

std::optional<PointSpan> parse_point(std::string_view s, std::int64_t now_ms) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  // A text of digits only is epoch milliseconds, so "2024" is about two seconds after the epoch
  // and not a year.
  if (auto ms = parse_int(s)) return PointSpan{*ms, *ms};
  if (iequal(s, "now")) return PointSpan{now_ms, now_ms};
  if (iequal(s, "today")) {
    const auto d = day_start(now_ms);
    return PointSpan{d, d + kDayMs - 1};
  }
  if (iequal(s, "yesterday")) {
    const auto d = day_start(now_ms) - kDayMs;
    return PointSpan{d, d + kDayMs - 1};
  }
  if (auto iso = parse_iso(s)) return iso;
  // "N units ago", "last N units", "Nd".
  std::string_view rest = s;
  // Both wrappers are optional, so "last 7 days", "7 days ago" and "7d" all give the instant 7
  // times 24 hours before now, not a day boundary.
  if (istarts_with(rest, "last ")) rest = trim(rest.substr(5));
  if (rest.size() > 4 && iequal(rest.substr(rest.size() - 4), " ago")) rest = trim(rest.substr(0, rest.size() - 4));
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // Nine digits keep the product below in range: 999999999 weeks is about 6e17 ms. "last week" has
  // no number and is refused.
  if (n == 0 || n > 9) return std::nullopt;
  const auto count = parse_int(rest.substr(0, n));
  const auto unit = unit_ms(trim(rest.substr(n)));
  if (!count || !unit) return std::nullopt;
  const std::int64_t t = now_ms - *count * *unit;
  return PointSpan{t, t};
}

CalError not_a_time(std::string_view text) {
  return CalError::unexpected(
      "a time expression (epoch milliseconds, an ISO 8601 date or date-time, today, yesterday, or N units ago)",
      "\"" + std::string(text) + "\"");
}

}  // namespace

CalResult<TimeBounds> parse_time_window(std::string_view text, std::int64_t now_ms) {
  const std::string_view s = trim(text);
  if (istarts_with(s, "between ")) {
    const std::string_view body = s.substr(7);
    const auto and_at = ifind_word(body, "and");
    if (and_at == std::string_view::npos) return std::unexpected(not_a_time(text));
    const auto from = parse_point(body.substr(0, and_at), now_ms);
    const auto to = parse_point(body.substr(and_at + 3), now_ms);
    if (!from || !to) return std::unexpected(not_a_time(text));
    // Runs from the start of the first point to the end of the second, so "between yesterday and
    // today" covers both days in full.
    return TimeBounds{from->start, to->end};
  }
  if (istarts_with(s, "before ")) {
    const auto point = parse_point(s.substr(7), now_ms);
    if (!point) return std::unexpected(not_a_time(text));
    // The upper bound is inclusive, so it stops one millisecond short: "before today" ends with
    // yesterday's last millisecond.
    return TimeBounds{std::nullopt, point->start - 1};
  }
  const auto point = parse_point(s, now_ms);
  if (!point) return std::unexpected(not_a_time(text));
  // Only the lower bound is set and the point's end is not used, so "yesterday" runs from its
  // start onward.
  return TimeBounds{point->start, std::nullopt};
}

}  // namespace kelno::cal
