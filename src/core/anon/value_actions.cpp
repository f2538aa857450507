/*
 * Rewrites a value into a coarser text: masked character by character, generalized to a decade,
 * year or month, or replaced by a marker that names just the category. The functions keep no state
 * and return new strings. When generalization cannot read the value, it returns a marker instead
 * of the input.
 */
#include "core/anon/value_actions.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/anon/anon_text.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core::anon {
namespace {

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string generalized_marker(std::string_view category) {
  return "[GENERALIZED:" + category_upper(category) + "]";
}

// A whole decimal integer with an optional sign; nullopt on anything else
// or when it does not fit.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits always fit in 64 bits, so the loop below needs no overflow check. Leading
  // zeros count toward the limit.
  if (!all_ascii_digits(text) || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

}  // namespace

// Keeps the first character of each alphanumeric run and stars the rest, one star per character,
// not per byte: "Jane Doe-12" becomes "J*** D**-1*". Other characters are copied and end the run.
std::string mask_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(value, pos);
    if (is_alphanumeric(c)) {
      if (in_run) {
        out.push_back('*');
      } else {
        out.append(value, start, pos - start);
      }
      in_run = true;
    } else {
      out.append(value, start, pos - start);
      in_run = false;
    }
  }
  return out;
}

std::string generalize_value(GeneralizeBucket bucket, std::string_view category, std::string_view value) {
  if (bucket == GeneralizeBucket::Decade) {
    const auto number = parse_integer(trim_white_space(value));
    if (!number || *number < 0 || *number > 9999) return generalized_marker(category);
    // Integer division drops the last digit: 1987 gives "1980s", 47 gives "40s" and 7 gives "00s".
    return std::to_string(*number / 10) + "0s";
  }
  std::string_view year;
  std::string_view month;
  // Year-first form: "2024-05-17" yields 2024 and 05. The length test guarantees that bytes 5 and
  // 6 exist.
  if (value.size() > 6 && value[4] == '-' && all_ascii_digits(value.substr(0, 4))) {
    year = value.substr(0, 4);
    // Avoids cutting through a multi-byte character. Otherwise month stays empty, which still
    // allows a year result.
    if (is_char_boundary(value, 5) && is_char_boundary(value, 7)) month = value.substr(5, 2);
  } else {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
      const std::size_t cut = value.find_first_of("./", from);
      parts.push_back(value.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
      if (cut == std::string_view::npos) break;
      from = cut + 1;
    }
    // "17.05.2024" splits into 17, 05 and 2024, with the middle part taken as the month.
    if (parts.size() != 3 || parts[2].size() != 4) return generalized_marker(category);
    year = parts[2];
    month = parts[1];
  }
  if (year.size() != 4 || !all_ascii_digits(year)) return generalized_marker(category);
  // Returned before month is checked, so an unreadable month does not spoil a year result.
  if (bucket == GeneralizeBucket::Year) return std::string(year);
  if (month.size() != 2 || !all_ascii_digits(month)) return generalized_marker(category);
  return std::string(year) + "-" + std::string(month);
}

std::string redaction_marker(std::string_view category) { return "[REDACTED:" + category_upper(category) + "]"; }

}  // namespace kelno::core::anon
