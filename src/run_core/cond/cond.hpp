#pragma once
// Edge conditions: a dotted path into a JSON value tested for truthiness,
// for presence, or for equality with one JSON scalar.
//   cond    := path ("==" | "!=") scalar  |  path " exists"  |  "!"? path
//   path    := segment ("." segment)*,  segment := [A-Za-z0-9_-]+
// Parsing and evaluation are pure: replay relies on the same condition giving
// the same answer on the same value.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::run_core::cond {

using Path = std::vector<std::string>;

enum class CmpOp : std::uint8_t { Eq, Ne };

struct Compare {
  Path path;
  core::Json literal;  // a string, number, boolean or null; numbers keep the kind they were read with
  CmpOp op = CmpOp::Eq;
  friend bool operator==(const Compare&, const Compare&) = default;
};

struct Exists {
  Path path;
  friend bool operator==(const Exists&, const Exists&) = default;
};

struct Truthy {
  Path path;
  bool negated = false;
  friend bool operator==(const Truthy&, const Truthy&) = default;
};

using Cond = std::variant<Compare, Exists, Truthy>;

// A parsed condition, or the message saying why the text is not one.
std::expected<Cond, std::string> parse(std::string_view text);
std::expected<Path, std::string> parse_path(std::string_view text);

// Never fails: a path that does not resolve is missing, and every shape of
// value has an answer.
bool eval(const Cond& cond, const core::Json& value);

// JSON equality with numbers compared by kind (non-negative integer,
// negative integer, float) and value, whatever the tree's storage tag: a 5
// held as a signed integer equals a 5 read from text, and 1 never equals 1.0.
bool json_equal(const core::Json& a, const core::Json& b);

}  // namespace kelno::run_core::cond
