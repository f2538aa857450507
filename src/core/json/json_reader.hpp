#pragma once
// The strict JSON text reader. Syntax errors use these fixed messages, each
// followed by the position in the display text:
//   "EOF while parsing a value", "EOF while parsing a list",
//   "EOF while parsing an object", "EOF while parsing a string",
//   "expected `,` or `]`", "expected `,` or `}`", "expected `:`",
//   "expected value", "expected ident", "key must be a string",
//   "trailing comma", "trailing characters", "invalid number",
//   "number out of range", "invalid escape", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "recursion limit exceeded".
// White space is space, tab, line feed and carriage return. At most 127
// arrays and objects may be open at once in one text: opening the 128th fails.
//
// Positions: an error about the next value or byte points at that byte (at
// the end of the text, at the last byte); an error raised after something was
// consumed (a missing field after "}") points at the last byte consumed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::core {

enum class JsonKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// A number in the class the reader gives it: a non-negative integer that fits
// is unsigned, a negative integer that fits is signed, anything else (a
// fraction, an exponent, or an integer too large for 64 bits) is a double.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// What to do with a key repeated inside one object when building a `Json`.
enum class DuplicateKeys : std::uint8_t {
  Refuse,    // "duplicate field `k`" at the repeated key
  KeepLast,  // the later member replaces the earlier one
};

// A whole text holding one JSON value and nothing after it but white space.
JsonResult<Json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse);
JsonResult<OrderedJson> parse_ordered_json(std::string_view text,
                                           DuplicateKeys duplicates = DuplicateKeys::Refuse);
JsonResult<BufferedJson> parse_buffered(std::string_view text);

// A pull reader over one text, for readers that consume a value in place
// inside a larger record and must report where they stopped. Every read
// skips white space first. A failed read leaves the cursor unusable: the
// caller returns the error.
class JsonCursor {
 public:
  static constexpr std::uint32_t kDepthLimit = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The next byte after white space, or nullopt at the end of the text.
  std::optional<char> peek();
  // The kind of the value that starts at the next byte ("EOF while parsing
  // a value" at the end, "expected value" at a byte that starts none).
  JsonResult<JsonKind> peek_kind();

  // Typed reads. A value of another kind fails with
  // "invalid type: {found}, expected {expected}" at the value's first byte.
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
  // Reads "null"; true when the next value was null and has been consumed,
  // false (nothing consumed) for any other value.
  JsonResult<bool> read_null_if_present();

  // Whole values.
  JsonResult<Json> read_value(DuplicateKeys duplicates = DuplicateKeys::Refuse);
  JsonResult<OrderedJson> read_ordered_value(DuplicateKeys duplicates = DuplicateKeys::Refuse);
  JsonResult<BufferedJson> read_buffered();
  // Reads one well-formed value and drops it.
  JsonResult<void> skip_value();

  // Arrays: begin_array, then while (next_element()) { read one value }.
  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  // true: an element follows and the cursor stands before it;
  // false: the closing bracket has been consumed.
  JsonResult<bool> next_element();

  // Objects: begin_object, then while (auto k = next_key(), *k) { read value }.
  JsonResult<void> begin_object(std::string_view expected = "a map");
  // The next key with its colon consumed (the cursor stands before the
  // member's value), or nullopt once the closing brace has been consumed.
  JsonResult<std::optional<std::string>> next_key();

  // Succeeds when only white space remains ("trailing characters" otherwise).
  JsonResult<void> finish();

  // "invalid type: {found}, expected {expected}" for the value at the cursor,
  // which is read to describe it; positioned at the value's first byte.
  JsonError invalid_type_here(std::string_view expected);
  // A message positioned at the next byte.
  JsonError error_at_next(std::string message) const;
  // A message positioned at the last byte consumed.
  JsonError error_at_last(std::string message) const;
  // Gives an error from a capture the cursor's position (last byte consumed)
  // unless it already has one.
  JsonError locate(JsonError error) const;

  JsonPosition position() const;       // after the last consumed byte
  JsonPosition next_position() const;  // at the next byte
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  enum class Container : std::uint8_t { ArrayFirst, Array, ObjectFirst, Object };

  void skip_white();
  JsonResult<void> open(Container kind);
  JsonResult<std::string> parse_string_body();
  JsonResult<JsonNumber> parse_number();
  JsonResult<void> parse_ident(std::string_view rest);
  template <class Tree>
  JsonResult<Tree> read_tree(DuplicateKeys duplicates);
  JsonPosition position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Container> open_;
};

}  // namespace kelno::core
