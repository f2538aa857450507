#pragma once
// How the grain builder reads values from a JSON fields object, and the
// fixed key lists that decide what becomes of each top-level key.
//
// Lookups are byte for byte and case-sensitive; the fields object is a
// nlohmann::json object, whose std::map keeps keys in byte order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/text/trim.hpp"

namespace kelno::cal {

using Fields = nlohmann::json;

// nullptr when the key is absent (a JSON null is present).
const nlohmann::json* find_key(const Fields& fields, std::string_view key);

// A string, copied as given (the empty string counts); else none.
std::optional<std::string> read_text(const Fields& fields, std::string_view key);
// Any number as a double; else none.
std::optional<double> read_number(const Fields& fields, std::string_view key);
// An integral number: an integer, or a float without a fractional part;
// anything else (a fraction included) is none, as a lenient field takes it.
// A number past the signed 64-bit range is refused with VAL-E001, never
// saturated into a value nobody wrote.
core::Result<std::optional<std::int64_t>> read_integer(const Fields& fields, std::string_view key);
// An integral number for a field kept as a signed 64-bit integer, where a
// number that does not fit (beyond the range in either direction, with a
// fractional part, or a float too large to stand for one integer exactly)
// is refused with VAL-E001 rather than saturated; anything that is not a
// number is none.
core::Result<std::optional<std::int64_t>> checked_integer(const Fields& fields, std::string_view key);
// A string with a character that is not white space, kept untrimmed; else
// VAL-E001 "{kind} requires non-empty '{key}'".
core::Result<std::string> require_text(const Fields& fields, std::string_view key,
                                       std::string_view kind);
// The string elements of an array, in order; other elements skipped.
std::vector<std::string> text_items(const nlohmann::json& array);
// A count that the record keeps in 32 bits: a larger one is refused with
// "{what} {n} is out of range (0 to 4294967295)" rather than cut to its low
// bits, which would silently change a bound or a tally.
core::Result<std::uint32_t> u32_count(std::uint64_t n, std::string_view what);
// The text when it holds a character that is not white space.
std::optional<std::string> non_blank(std::optional<std::string> text);
using core::is_blank;
using core::trim_white_space;

// The 33 common envelope keys.
std::span<const std::string_view> common_fields();
// The 60 keys that never become context extras.
std::span<const std::string_view> context_excluded_fields();
// A buildable kind's own keys; empty for any other name.
std::span<const std::string_view> type_known_fields(std::string_view grain_type);

bool contains(std::span<const std::string_view> list, std::string_view key);

}  // namespace kelno::cal
