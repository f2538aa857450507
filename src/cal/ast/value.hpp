#pragma once
// Value: a CAL literal or parameter reference; Comparator: the six
// comparison operators. JSON tag key "kind" for Value.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelno::cal {

struct Value;

struct StringValue {
  static constexpr std::string_view tag = "string";
  std::string value;
};
struct NumberValue {
  static constexpr std::string_view tag = "number";
  double value = 0.0;
};
struct BooleanValue {
  static constexpr std::string_view tag = "boolean";
  bool value = false;
};
struct ArrayValue {
  static constexpr std::string_view tag = "array";
  std::vector<Value> values;
};
struct HashValue {
  static constexpr std::string_view tag = "hash";
  std::string value;  // lower-case hex digits, no "sha256:" prefix
};
struct ParameterValue {
  static constexpr std::string_view tag = "parameter";
  std::string name;  // without the dollar sign
};

struct Value {
  using Node = std::variant<StringValue, NumberValue, BooleanValue, ArrayValue, HashValue, ParameterValue>;
  Node node;

  // Out of line: each builds the node variant, whose constructors and
  // destructor would otherwise be compiled in every includer.
  static Value string(std::string s);
  static Value number(double d);
  static Value boolean(bool b);
  static Value array(std::vector<Value> v);
  static Value hash(std::string h);
  static Value parameter(std::string n);
};

// Printed form, as the executor renders a value: "5", "\"a\"", "#ab", "$p".
std::string print_value(const Value& value);
// Diagnostic form: Number { value: 5.0 }, String { value: "a" }.
std::string diagnostic_value(const Value& value);
// "string", "number", "boolean", "array", "hash", "parameter".
std::string_view value_kind_name(const Value& value);

enum class Comparator : std::uint8_t { Eq, NotEq, Gte, Lte, Gt, Lt };

// "eq", "not_eq", ... as written in JSON.
std::string_view comparator_tag(Comparator c);
// "=", "!=", ">=", "<=", ">", "<".
std::string_view comparator_symbol(Comparator c);

}  // namespace kelno::cal
