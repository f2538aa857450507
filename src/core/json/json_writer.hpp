#pragma once
// The compact JSON writer: no white space anywhere, integers in decimal,
// floats as format_json_float, non-finite floats as null, texts escaped as
// append_json_string says. Every JSON text that is stored, hashed or returned
// to a host goes through here, never through nlohmann's dump().
//
// Two orders of object members, chosen by the function, never by a flag:
// - sorted: every object's keys in byte order (the value form);
// - ordered: members in insertion order (records with a fixed member order).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::core {

// Keys in byte order at every depth.
std::string write_sorted(const Json& value);
void append_sorted(std::string& out, const Json& value);
// An ordered tree written in the value form: members re-sorted by key bytes.
std::string write_sorted(const OrderedJson& value);
void append_sorted(std::string& out, const OrderedJson& value);

// Members in insertion order at every depth.
std::string write_ordered(const OrderedJson& value);
void append_ordered(std::string& out, const OrderedJson& value);

// Lexical pieces, for writers that stream a record straight into a buffer.
// A text: `"` and `\` backslash-escaped, U+0008/9/A/C/D as \b \t \n \f \r,
// other code points below U+0020 as \u00xx (lower-case hex); everything else,
// U+007F, "/" and non-ASCII included, unchanged. Ill-formed UTF-8 bytes are
// written as U+FFFD so that the output is always well-formed JSON.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

// Streams one compact JSON value into a caller-owned buffer, placing commas
// and colons itself. Keys are written in the order given (the text form of a
// record with a fixed member order). Misuse (a value where a key belongs, an
// unbalanced end) is a programmer error and asserted.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  JsonTextWriter& begin_object();
  JsonTextWriter& end_object();
  JsonTextWriter& begin_array();
  JsonTextWriter& end_array();
  JsonTextWriter& key(std::string_view name);

  JsonTextWriter& null();
  JsonTextWriter& boolean(bool value);
  JsonTextWriter& string(std::string_view value);
  JsonTextWriter& integer(std::int64_t value);
  JsonTextWriter& unsigned_integer(std::uint64_t value);
  JsonTextWriter& floating(double value);
  // A carried JSON value, its objects written with keys in byte order.
  JsonTextWriter& sorted(const Json& value);
  // A carried ordered JSON value, members in insertion order.
  JsonTextWriter& ordered(const OrderedJson& value);
  // A value already written as compact JSON (by this writer or `sorted`),
  // copied as it is: for a part of a report kept as text between calls.
  JsonTextWriter& verbatim(std::string_view compact_json);

  // True when every container opened has been closed.
  bool complete() const { return frames_.empty(); }

 private:
  enum class Frame : std::uint8_t { ObjectFirst, Object, ObjectValue, ArrayFirst, Array };
  void before_value();

  std::string& out_;
  std::vector<Frame> frames_;
};

}  // namespace kelno::core
