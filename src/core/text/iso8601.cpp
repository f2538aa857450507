/*
 * Reads a date or date-time at fixed byte positions and adds its parts up in milliseconds. The
 * date becomes a day count by integer arithmetic alone, the time of day is added to it, and the
 * zone offset is applied last. A text that ends after a complete stage returns what has been
 * summed so far.
 */
#include "core/text/iso8601.hpp"

#include "core/text/trim.hpp"

namespace kelno::core {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// The signed decimal number filling bytes [from, to) exactly: an optional
// sign and at least one digit, nothing else. The sign counts toward the
// width. Non-ASCII bytes are never digits, so a slice that would cut a
// multi-byte character is refused with them.
std::optional<std::int64_t> field(std::string_view s, std::size_t from, std::size_t to) {
  if (to > s.size() || from >= to) return std::nullopt;
  std::size_t i = from;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  if (i == to) return std::nullopt;
  std::int64_t value = 0;
  for (; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

// Years are counted from 1 March, which puts the leap day at the end of its year. For 1970-01-01,
// y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Integer division cuts toward zero, so negative years are shifted by 399 to round down: -1
  // falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::optional<std::int64_t> iso8601_to_ms(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto year = field(s, 0, 4);
  const auto month = field(s, 5, 7);
  const auto day = field(s, 8, 10);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t date_ms = days_from_civil(*year, *month, *day) * kDayMs;
  if (s.size() == 10 || (s[10] != 'T' && s[10] != ' ')) return date_ms;

  if (s.size() < 19 || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto hour = field(s, 11, 13);
  const auto minute = field(s, 14, 16);
  const auto second = field(s, 17, 19);
  if (!hour || !minute || !second) return std::nullopt;
  std::int64_t t = date_ms + *hour * 3'600'000 + *minute * 60'000 + *second * 1'000;
  if (s.size() == 19) return t;

  std::size_t i = 19;
  if (s[i] == '.') {
    if (s.size() < 21) return t;
    i = 20;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i > start) {
      std::int64_t ms = 0;
      // Absent digits count as zeros: ".5" adds 500 ms, ".1239" adds 123.
      for (std::size_t k = 0; k < 3; ++k) ms = ms * 10 + (start + k < i ? s[start + k] - '0' : 0);
      t += ms;
    }
    if (i == s.size()) return t;
  }

  const char zone = s[i];
  if (zone == 'Z' || zone == 'z') return t;
  if (zone != '+' && zone != '-') return std::nullopt;
  // field() refuses a range past the end of the text, so a closing "+" or "+5" gives no value.
  const auto hours = field(s, i + 1, i + 3);
  if (!hours) return std::nullopt;
  const std::size_t j = (i + 3 < s.size() && s[i + 3] == ':') ? i + 4 : i + 3;
  std::int64_t minutes = 0;
  if (s.size() >= j + 2) minutes = field(s, j, j + 2).value_or(0);
  const std::int64_t offset_ms = (*hours * 3'600 + minutes * 60) * 1'000;
  // A zone ahead of UTC shows a later clock, so its offset is subtracted: 12:00+02:00 is 10:00
  // UTC.
  return zone == '+' ? t - offset_ms : t + offset_ms;
}

}  // namespace kelno::core
