#pragma once
// Small text helpers shared by the template engine and the grain renderers.
// Private to the presentation code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::cal::present_detail {

// Trims Unicode White_Space from both ends.
std::string_view trim_ws(std::string_view text);
// True when `text` holds a Unicode White_Space character.
bool contains_ws(std::string_view text);
// Byte offset of the first White_Space character and its length in bytes.
std::optional<std::pair<std::size_t, std::size_t>> find_ws(std::string_view text);

// One or more ASCII digits after an optional single '+', fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The compact JSON text of a value, keys in byte order.
std::string compact_json(const core::Json& value);

// The text of a JSON string as is, any other value as its compact JSON text.
std::string value_text(const core::Json& value);

// Proleptic Gregorian UTC date of `days` after 1970-01-01.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);
// "YYYY-MM-DD", the year zero-padded to at least four digits.
std::string ymd_text(std::int64_t secs);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes);

// `value` with exactly two digits after the point, ties to even on the exact
// binary value.
std::string fixed2(double value);

// The string under `key` of an object; nothing for any other shape.
const std::string* find_string(const core::Json& fields, std::string_view key);
const core::Json* find_member(const core::Json& fields, std::string_view key);

// Field readings the grain renderers share; a missing member or one of
// another type reads as the fallback.
// The string under `key`, else the empty text.
std::string text(const core::Json& fields, std::string_view key);
// The string under `key`, else `fallback`.
std::string str_or(const core::Json& fields, std::string_view key, std::string_view fallback);
// True only for a boolean true.
bool is_true(const core::Json& fields, std::string_view key);
// The length of an array member, else 0.
std::size_t array_len(const core::Json& fields, std::string_view key);
// An integer member that fits in 64 signed bits, else 0 (floats included).
std::int64_t integer_reading(const core::Json& fields, std::string_view key);

}  // namespace kelno::cal::present_detail
