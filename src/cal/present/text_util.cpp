/*
 * Small helpers for text, numbers, dates and JSON fields, none of which keeps state. The text
 * functions work on UTF-8 bytes and return offsets or views into the caller's buffer, so the
 * buffer must outlive the views. The field readers all go through find_member, which turns a
 * non-object or a missing key into nullptr; each reader then maps that, and a value of the wrong
 * type, to its own default.
 */
#include "cal/present/text_util.hpp"

#include <charconv>
#include <limits>

#include "core/json/json_writer.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal::present_detail {

std::string_view trim_ws(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    char32_t cp = core::decode_utf8(text, p);
    if (!core::is_white_space(cp)) break;
    start = p;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::size_t p = b;
    char32_t cp = core::decode_utf8(text, p);
    // The decoded character must end exactly at end; if a malformed tail decodes to another
    // length, trimming stops rather than cutting at a wrong place.
    if (p != end || !core::is_white_space(cp)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

std::optional<std::pair<std::size_t, std::size_t>> find_ws(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t start = p;
    char32_t cp = core::decode_utf8(text, p);
    // Gives the byte offset and byte length of the first white-space character, which may be
    // longer than one byte.
    if (core::is_white_space(cp)) return std::pair{start, p - start};
  }
  return std::nullopt;
}

bool contains_ws(std::string_view text) { return find_ws(text).has_value(); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One leading plus is accepted: "+7" reads as 7, while "+", "++7" and "-7" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow: 18446744073709551616 gives nullopt, not a
  // wrapped value.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string compact_json(const core::Json& value) { return core::write_sorted(value); }

std::string value_text(const core::Json& value) {
  // Strings come back raw, without JSON quotes or escapes; other values come back as JSON text.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return compact_json(value);
}

// Turns days since 1970-01-01 into a Gregorian date, using years that start on 1 March so the leap
// day falls last. For z = 0 the shifted value is 719468, giving era 4, doe 135080, yoe 369, doy
// 306 and mp 10: day 1, month 1, and year 1969 raised to 1970 because January belongs to the
// previous March-based year.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; this keeps
  // doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::uint64_t doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

namespace {
// The width counts digits only, not the sign: -5 at width 4 becomes "-0005". Longer numbers are
// never cut.
void append_padded(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}
}  // namespace

std::string ymd_text(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  // Rounds down for times before 1970: -1 second gives day -1, 1969-12-31, where plain division
  // would give day 0.
  if (secs % 86400 < 0) --days;
  CivilDate date = civil_from_days(days);
  std::string out;
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte, which for valid text is the number
    // of code points.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped; while it is a continuation byte the cut moves back, so no
  // character is split. Two 2-byte characters with a limit of 3 keep 2 bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string fixed2(double value) {
  // The largest double needs 309 integer digits plus sign, point and two decimals, so 400 bytes
  // suffice.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc{}) return "nan";
  return std::string(buf, ptr);
}

const core::Json* find_member(const core::Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(key);
  if (it == fields.end()) return nullptr;
  // Points into the caller's JSON and is valid only while that value lives unchanged.
  return &*it;
}

const std::string* find_string(const core::Json& fields, std::string_view key) {
  const core::Json* v = find_member(fields, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

std::string text(const core::Json& fields, std::string_view key) {
  const std::string* s = find_string(fields, key);
  return s ? *s : std::string();
}

std::string str_or(const core::Json& fields, std::string_view key, std::string_view fallback) {
  const std::string* s = find_string(fields, key);
  return s ? *s : std::string(fallback);
}

bool is_true(const core::Json& fields, std::string_view key) {
  const core::Json* v = find_member(fields, key);
  // Only a JSON boolean counts; the number 1 or the string "true" reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::size_t array_len(const core::Json& fields, std::string_view key) {
  const core::Json* v = find_member(fields, key);
  return v && v->is_array() ? v->size() : 0;
}

std::int64_t integer_reading(const core::Json& fields, std::string_view key) {
  const core::Json* v = find_member(fields, key);
  if (v == nullptr) return 0;
  // Tested before the signed case so that a value above the int64 maximum reads as 0 instead of
  // turning negative in the cast.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Fractional numbers and non-numbers read as 0, the same as a missing key, so callers cannot
  // tell these from a stored 0.
  return 0;
}

}  // namespace kelno::cal::present_detail
