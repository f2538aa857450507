/*
 * Parses a cron pattern into one bitset per field and searches wall-clock time for the next match.
 * Each field's text becomes a list of integers, which set_bits folds into the CronSpec; the search
 * then walks day by day, testing the day first and the time of day second. Everything here works
 * on civil times without a zone, so mapping a match to an instant is left to the caller. Failures
 * come back as plain text.
 */
#include "core/schedule/cron.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include "core/text/fill.hpp"
#include <vector>

namespace kelno::core::schedule {
namespace {

// Describes one field to the shared parser, with inclusive bounds `lo` and `hi`. The parser
// recognizes the weekday field by its address, so kDow itself must be passed: a copy would lose
// the Sunday handling.
struct FieldInfo {
  std::string_view name;
  int lo;
  int hi;
  // Accepted three-letter names, value = index + name_base.
  const std::array<std::string_view, 12>* names;
  // Limits the name search to real entries; the empty padding in kDayNames is never compared.
  int name_count;
  int name_base;
};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI",
                                                     "SAT", "",    "",    "",    "",    ""};

constexpr FieldInfo kSeconds{"seconds", 0, 59, nullptr, 0, 0};
constexpr FieldInfo kMinutes{"minute", 0, 59, nullptr, 0, 0};
constexpr FieldInfo kHours{"hour", 0, 23, nullptr, 0, 0};
constexpr FieldInfo kDom{"day-of-month", 1, 31, nullptr, 0, 0};
constexpr FieldInfo kMonth{"month", 1, 12, &kMonthNames, 12, 1};
constexpr FieldInfo kDow{"day-of-week", 0, 7, &kDayNames, 7, 0};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A leading letter selects the name table where the field has one, giving JAN = 0 + 1 = 1 and SUN
// = 0 + 0 = 0. Any other token must be a number within the field's bounds.
std::expected<int, std::string> parse_value(std::string_view tok, const FieldInfo& f) {
  if (tok.empty()) return std::unexpected("empty value");
  if (f.names != nullptr && std::isalpha(static_cast<unsigned char>(tok[0]))) {
    std::string u = upper(tok);
    for (int i = 0; i < f.name_count; ++i)
      if ((*f.names)[static_cast<std::size_t>(i)] == u) return i + f.name_base;
    return std::unexpected(fill("'{}' is not a {} name", {tok, f.name}));
  }
  int v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The end pointer must reach the end of the token, or `5x` would pass as 5. A number too large
  // for int sets `ec` and gets the same message.
  if (ec != std::errc{} || p != tok.data() + tok.size())
    return std::unexpected(fill("'{}' is not a number", {tok}));
  if (v < f.lo || v > f.hi)
    return std::unexpected(fill("{} is outside {}-{}", {num(v), num(f.lo), num(f.hi)}));
  return v;
}

// Sets the bits of one field; returns a reason on failure.
std::expected<std::vector<int>, std::string> parse_field(std::string_view text,
                                                         const FieldInfo& f) {
  // Values stay in the order written and may repeat, as in `1,1-3`; the bitset filled by the
  // caller absorbs duplicates. A weekday 7 may still be among them.
  std::vector<int> values;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::unexpected("empty list element");
    std::string_view range = item;
    int step = 1;
    bool has_step = false;
    if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view st = item.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc{} || p != st.data() + st.size())
        return std::unexpected(fill("step '{}' is not a number", {st}));
      if (step <= 0) return std::unexpected("step must be at least 1");
      has_step = true;
    }
    int lo = 0;
    int hi = 0;
    if (range == "*" || range == "?") {
      lo = f.lo;
      hi = f.hi;
      // Day of week 7 is a second spelling of Sunday, not an eighth day.
      if (&f == &kDow) hi = 6;
    } else if (std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = parse_value(range.substr(0, dash), f);
      if (!a) return std::unexpected(a.error());
      auto b = parse_value(range.substr(dash + 1), f);
      if (!b) return std::unexpected(b.error());
      lo = *a;
      hi = *b;
      // A weekday range may end at Sunday however it is spelled (MON-SUN,
      // 6-0): the end is then the Sunday after the start, 7.
      if (&f == &kDow && hi == 0 && lo > 0) hi = 7;
      // Ranges don't wrap, except for a weekday range ending at Sunday: `FRI-MON` is 5-1 and
      // fails, while `SAT-SUN` has become 6-7 by now and passes.
      if (lo > hi) return std::unexpected(fill("range {}-{} runs backwards", {num(lo), num(hi)}));
    } else {
      auto a = parse_value(range, f);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      hi = *a;
      // Without a step the item is the single value. With one, the range is open-ended: minute
      // `5/15` gets lo 5 and hi 59, which yields 5, 20, 35 and 50.
      if (has_step) {
        // A step from a weekday runs to Saturday; from Sunday written as 7 it
        // runs as it does from 0, so 7/2 is Sunday, Tuesday, Thursday, Saturday.
        if (&f == &kDow && lo == 7) lo = 0;
        hi = &f == &kDow ? 6 : f.hi;
      }
    }
    for (int v = lo; v <= hi; v += step) values.push_back(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return values;
}

template <std::size_t N>
std::expected<void, std::string> set_bits(std::bitset<N>& bits, std::string_view text,
                                      const FieldInfo& f) {
  auto values = parse_field(text, f);
  if (!values)
    return std::unexpected(fill("invalid {} field '{}': {}", {f.name, text, values.error()}));
  // Weekday 7 folds onto bit 0 because the weekday bitset has only bits 0 to 6, and bitset::set
  // throws beyond them. The other values fit, as parse_field has checked them against the field's
  // bounds.
  for (int v : *values) bits.set(static_cast<std::size_t>(&f == &kDow && v == 7 ? 0 : v));
  return {};
}

// The expansions are string literals, so the returned view outlives the local `u`. On failure the
// text comes back unchanged for the caller to quote in its message.
std::string_view expand_nickname(std::string_view text, bool& ok) {
  ok = true;
  std::string u = upper(text);
  if (u == "@YEARLY" || u == "@ANNUALLY") return "0 0 1 1 *";
  if (u == "@MONTHLY") return "0 0 1 * *";
  if (u == "@WEEKLY") return "0 0 * * 0";
  if (u == "@DAILY") return "0 0 * * *";
  if (u == "@HOURLY") return "0 * * * *";
  ok = false;
  return text;
}

// The first matching time of `day` at or after hh:mm:ss.
std::optional<cctz::civil_second> first_in_day(const CronSpec& s, const cctz::civil_day& day,
                                               int h0, int m0, int s0) {
  // The starting minute binds only in the starting hour, and the starting second only in the
  // starting minute. From 10:30:15 the scan of hour 11 begins at 11:00:00; keeping the bounds
  // would miss 11:05.
  for (int h = h0; h < 24; ++h) {
    if (!s.hours[static_cast<std::size_t>(h)]) continue;
    for (int m = (h == h0 ? m0 : 0); m < 60; ++m) {
      if (!s.minutes[static_cast<std::size_t>(m)]) continue;
      for (int sec = (h == h0 && m == m0 ? s0 : 0); sec < 60; ++sec) {
        if (s.seconds[static_cast<std::size_t>(sec)])
          return cctz::civil_second(day.year(), day.month(), day.day(), h, m, sec);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string civil_text(const cctz::civil_second& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.year()),
                t.month(), t.day(), t.hour(), t.minute(), t.second());
  return buf;
}

// The month must match in every case; the two day fields are then combined by the star flags. `0 0
// 13 * 5` matches each 13th and also each Friday.
bool CronSpec::matches_day(const cctz::civil_day& day) const {
  if (!months[static_cast<std::size_t>(day.month())]) return false;
  bool dom = days_of_month[static_cast<std::size_t>(day.day())];
  // cctz counts from Monday = 0; the cron field from Sunday = 0.
  auto dow_index = (static_cast<std::size_t>(cctz::get_weekday(day)) + 1) % 7;
  bool dow = days_of_week[dow_index];
  // The flags are needed because a starred field has all its bits set: in `dom || dow` it would
  // match every day and cancel the restriction in the other field.
  if (dom_star && dow_star) return true;
  if (dom_star) return dow;
  if (dow_star) return dom;
  return dom || dow;
}

// Uses the same day rule as next_cron_match, so both agree on which days count.
bool CronSpec::matches(const cctz::civil_second& t) const {
  return matches_day(cctz::civil_day(t)) && hours[static_cast<std::size_t>(t.hour())] &&
         minutes[static_cast<std::size_t>(t.minute())] &&
         seconds[static_cast<std::size_t>(t.second())];
}

std::expected<CronSpec, std::string> parse_cron_pattern(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool nickname = false;
  std::string_view src = text;
  while (!src.empty() && is_space(src.front())) src.remove_prefix(1);
  while (!src.empty() && is_space(src.back())) src.remove_suffix(1);
  if (src.empty()) return std::unexpected("cron expression is empty");
  if (src.front() == '@') {
    src = expand_nickname(src, nickname);
    if (!nickname)
      return std::unexpected(
          fill("unknown nickname '{}' (accepted: @yearly, @annually, @monthly, @weekly, @daily, "
               "@hourly)",
               {src}));
  }
  // A run of whitespace is one separator, and there is no way to put a space inside a field: `1,
  // 2` counts as two fields.
  while (i < src.size()) {
    while (i < src.size() && is_space(src[i])) ++i;
    std::size_t start = i;
    while (i < src.size() && !is_space(src[i])) ++i;
    if (i > start) fields.push_back(src.substr(start, i - start));
  }
  if (fields.size() != 5 && fields.size() != 6)
    return std::unexpected(
        fill("expected 5 fields (minute hour day-of-month month day-of-week) or 6 with a leading "
             "seconds field, got {}",
             {num_u(fields.size())}));
  CronSpec spec;
  std::size_t k = 0;
  if (fields.size() == 6) {
    if (auto r = set_bits(spec.seconds, fields[k++], kSeconds); !r) return std::unexpected(r.error());
  } else {
    // An empty seconds set would match no time at all, so the five-field form must set second 0.
    spec.seconds.set(0);
  }
  if (auto r = set_bits(spec.minutes, fields[k++], kMinutes); !r) return std::unexpected(r.error());
  if (auto r = set_bits(spec.hours, fields[k++], kHours); !r) return std::unexpected(r.error());
  spec.dom_star = fields[k] == "*" || fields[k] == "?";
  if (auto r = set_bits(spec.days_of_month, fields[k++], kDom); !r) return std::unexpected(r.error());
  if (auto r = set_bits(spec.months, fields[k++], kMonth); !r) return std::unexpected(r.error());
  spec.dow_star = fields[k] == "*" || fields[k] == "?";
  if (auto r = set_bits(spec.days_of_week, fields[k++], kDow); !r) return std::unexpected(r.error());
  return spec;
}

std::expected<cctz::civil_second, std::string> next_cron_match(const CronSpec& spec,
                                                               const cctz::civil_second& start) {
  // One second later makes the result strictly after `start`; civil arithmetic carries over
  // minutes, days and years.
  cctz::civil_second from = start + 1;
  cctz::civil_day day(from);
  // Exclusive bound, 1 January ten years on: a search beginning in June 2025 ends with 31 December
  // 2034.
  const cctz::civil_day last = cctz::civil_day(cctz::civil_year(day.year() + kCronSearchYears));
  bool first = true;
  while (day < last) {
    // Skip whole months that cannot match.
    if (!spec.months[static_cast<std::size_t>(day.month())]) {
      day = cctz::civil_day(cctz::civil_month(day) + 1);
      // `first` ties the time of day in `from` to its own day. On a later day the scan must begin
      // at midnight, or hours before `from` would be missed.
      first = false;
      continue;
    }
    if (spec.matches_day(day)) {
      auto hit = first ? first_in_day(spec, day, from.hour(), from.minute(), from.second())
                       : first_in_day(spec, day, 0, 0, 0);
      // On the first day the matching times may already be past; the walk then goes on with the
      // next day.
      if (hit) return *hit;
    }
    ++day;
    first = false;
  }
  return std::unexpected(fill("no time matches the pattern within {} years after {}",
                              {num(kCronSearchYears), civil_text(start)}));
}

}  // namespace kelno::core::schedule
