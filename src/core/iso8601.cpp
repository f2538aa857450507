/*
 * Reads a date or timestamp by fixed character positions and returns epoch milliseconds. The date
 * becomes a day count, the time and fraction are added to it, and the offset is taken off last. A
 * malformed part ends the read with none.
 */
#include "core/iso8601.hpp"

#include "core/text/trim.hpp"

namespace kelno::core {
namespace {

// Two or more digits at `pos` as a number; none when a digit is missing.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years run from March here, so the leap day comes last and the month lengths follow one
  // formula. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> iso8601_to_ms(std::string_view raw) {
  const std::string_view s = trim_white_space(raw);
  if (s.size() < 10) return std::nullopt;
  std::int64_t year = 0;
  // A sign and three digits fill the same four places as a plain year, so the indexes below hold
  // for both.
  if (s[0] == '+' || s[0] == '-') {
    auto y = digits(s, 1, 3);
    if (!y) return std::nullopt;
    year = s[0] == '-' ? -*y : *y;
  } else {
    auto y = digits(s, 0, 4);
    if (!y) return std::nullopt;
    year = *y;
  }
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t date_ms = days_from_civil(year, *month, *day) * 86400000;
  if (s.size() == 10 || (s[10] != 'T' && s[10] != ' ')) return date_ms;

  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  // se has a value only when the text reaches index 18, so s[13] and s[16] can be read.
  if (!h || !mi || !se || s.size() < 19 || s[13] != ':' || s[16] != ':' || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::int64_t ms = date_ms + (*h * 3600 + *mi * 60 + *se) * std::int64_t{1000};
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int frac = 0;
    int taken = 0;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" becomes 500 and ".1239" becomes 123: later digits are skipped, not rounded.
      if (taken < 3) {
        frac = frac * 10 + (s[pos] - '0');
        ++taken;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (taken < 3) {
      frac *= 10;
      ++taken;
    }
    ms += frac;
  }
  if (pos == s.size()) return ms;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return ms;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  auto oh = digits(s, pos + 1, 2);
  if (!oh) return std::nullopt;
  std::size_t end = pos + 3;
  int om = 0;
  if (end < s.size()) {
    if (s[end] == ':') ++end;
    auto m = digits(s, end, 2);
    if (!m) return std::nullopt;
    om = *m;
    end += 2;
  }
  if (end != s.size()) return std::nullopt;
  // 12:00:00+02:00 loses 7200000 ms and gives 10:00 UTC.
  return ms - sign * (*oh * 3600 + om * 60) * std::int64_t{1000};
}

}  // namespace kelno::core
