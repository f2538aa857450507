#pragma once
// The MessagePack values a grain body is made of, and their canonical
// encoding. Only these forms are ever written: nil, booleans, integers in
// their smallest form, 64-bit floats (never 32-bit), texts, binaries,
// arrays and maps with text keys. Extension values are never produced.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kelno::core {

struct MsgValue;

struct MsgNil {
  friend bool operator==(MsgNil, MsgNil) = default;
};
struct MsgBinary {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const MsgBinary&, const MsgBinary&) = default;
};
using MsgArray = std::vector<MsgValue>;
// Pairs in ascending unsigned byte order of the keys (a shorter prefix
// first), each key once. Whoever builds one keeps that order; msg_map_put does.
using MsgMap = std::vector<std::pair<std::string, MsgValue>>;

struct MsgValue {
  // A non-negative integer may sit in either integer alternative: both
  // encode to the same smallest unsigned form.
  std::variant<MsgNil, bool, std::uint64_t, std::int64_t, double, std::string, MsgBinary, MsgArray,
               MsgMap>
      v;

  static MsgValue nil() { return {MsgNil{}}; }
  static MsgValue boolean(bool b) { return {b}; }
  static MsgValue uint(std::uint64_t u) { return {u}; }
  static MsgValue sint(std::int64_t i) { return {i}; }
  static MsgValue f64(double d) { return {d}; }
  static MsgValue text(std::string s) { return {std::move(s)}; }
  static MsgValue binary(std::vector<std::uint8_t> b) { return {MsgBinary{std::move(b)}}; }
  static MsgValue array(MsgArray a) { return {std::move(a)}; }
  static MsgValue map(MsgMap m) { return {std::move(m)}; }

};

// Outside the struct: comparing needs MsgMap's pair type, which needs
// MsgValue complete (clang instantiates it at an in-class default).
inline bool operator==(const MsgValue& a, const MsgValue& b) { return a.v == b.v; }

// Inserts or replaces `key` keeping the map sorted; the later write wins.
void msg_map_put(MsgMap& map, std::string key, MsgValue value);
// The entry under `key`, or null.
const MsgValue* msg_map_find(const MsgMap& map, std::string_view key);
// Sorts pairs by key bytes; of equal keys the one that came last is kept.
MsgMap msg_map_from(std::vector<std::pair<std::string, MsgValue>> pairs);

// Appends the canonical bytes of `value` to `out`.
void encode_value(const MsgValue& value, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_value_to_vec(const MsgValue& value);

// Fails with Format "non-finite float (NaN/Inf) cannot be serialized" at the
// first NaN or infinity anywhere in `value`.
Result<void> reject_non_finite(const MsgValue& value);

}  // namespace kelno::core
