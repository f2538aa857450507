#pragma once
// Typed extraction from JSON with the reader's fixed message patterns:
//   "missing field `{key}`"
//   "duplicate field `{key}`"
//   "unknown field `{key}`, expected {list}" ("there are no fields" for none)
//   "unknown variant `{given}`, expected {list}"
//   "invalid type: {found}, expected {what}"
//   "invalid value: {found}, expected {what}"
//   "invalid length {n}, expected {what}"
// {found} describes a JSON value by its kind: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// {list} is "`a`" for one name, "`a` or `b`" for two, and
// "one of `a`, `b`, `c`" for three or more. These errors carry no position;
// a text reader adds its own (JsonCursor::locate).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_value.hpp"

namespace kelno::core {

// The {found} description of a value.
std::string describe_json(const Json& value);
std::string describe_json(const BufferedJson& value);
std::string describe_json(const JsonNumber& value);
std::string describe_json_string(std::string_view text);  // "string \"...\""
std::string describe_json_float(double value);            // "floating point `1.5`"

// The {list} of an unknown-variant message.
std::string expected_names(std::span<const std::string_view> names);

// The message builders.
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_field(std::string_view key, std::span<const std::string_view> names);
JsonError unknown_variant(std::string_view given, std::span<const std::string_view> names);
JsonError unknown_variant(std::string_view given, std::initializer_list<std::string_view> names);
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);

// Fields of a parsed object. `obj` is not an object: invalid type against
// "a map" (callers reading a record check the object first with their own
// description through expect_object).
JsonResult<const Json*> require_field(const Json& obj, std::string_view key);
// nullptr when absent; absent and null stay distinct.
const Json* find_field(const Json& obj, std::string_view key);
// The only member with this key in a capture: nullptr when absent,
// "duplicate field `key`" when repeated.
JsonResult<const BufferedJson*> find_unique_member(const BufferedJson::Object& members, std::string_view key);
// A capture's members must hold each key at most once.
JsonResult<void> check_no_duplicate_members(const BufferedJson::Object& members);

// Kinds of a parsed value; `expected` is the description in the message.
JsonResult<const Json::object_t*> expect_object(const Json& value, std::string_view expected = "a map");
JsonResult<const Json::array_t*> expect_array(const Json& value, std::string_view expected = "a sequence");
JsonResult<std::string> expect_string(const Json& value, std::string_view expected = "a string");
JsonResult<bool> expect_bool(const Json& value, std::string_view expected = "a boolean");
// Any number, integers converted to the nearest double.
JsonResult<double> expect_f64(const Json& value, std::string_view expected = "f64");
// Integers of the named width ("u8", "u16", "u32", "u64", "i8", … "i64" in
// the messages). A float is an invalid type; an integer out of range is
// "invalid value: integer `n`, expected u32".
JsonResult<std::uint64_t> expect_u64(const Json& value);
JsonResult<std::uint32_t> expect_u32(const Json& value);
JsonResult<std::int64_t> expect_i64(const Json& value);
JsonResult<std::int32_t> expect_i32(const Json& value);

// The same for a capture.
JsonResult<std::string> expect_string(const BufferedJson& value, std::string_view expected = "a string");
JsonResult<bool> expect_bool(const BufferedJson& value, std::string_view expected = "a boolean");
JsonResult<double> expect_f64(const BufferedJson& value, std::string_view expected = "f64");
JsonResult<const BufferedJson::Array*> expect_array(const BufferedJson& value,
                                                    std::string_view expected = "a sequence");
JsonResult<const BufferedJson::Object*> expect_object(const BufferedJson& value,
                                                      std::string_view expected = "a map");
JsonResult<std::uint64_t> expect_u64(const BufferedJson& value);
JsonResult<std::uint32_t> expect_u32(const BufferedJson& value);
JsonResult<std::int64_t> expect_i64(const BufferedJson& value);
JsonResult<std::int32_t> expect_i32(const BufferedJson& value);

}  // namespace kelno::core
