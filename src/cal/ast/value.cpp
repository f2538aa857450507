/*
 * Builds Value nodes and renders them, either as the short printed form or as the longer
 * diagnostic form. Both printers visit the node with one lambda per alternative and call
 * themselves for array elements, so nested arrays keep the same form throughout. The comparator
 * functions are plain table lookups by enum value.
 */
#include "cal/ast/value.hpp"

#include <array>

#include "cal/ast/box.hpp"
#include "cal/diagnostic_text.hpp"

namespace kelno::cal {

// The factories that take text or a vector do so by value and move it into the node, so a caller
// that passes a temporary pays for no deep copy.
Value Value::string(std::string s) { return {StringValue{std::move(s)}}; }
Value Value::number(double d) { return {NumberValue{d}}; }
Value Value::boolean(bool b) { return {BooleanValue{b}}; }
Value Value::array(std::vector<Value> v) { return {ArrayValue{std::move(v)}}; }
Value Value::hash(std::string h) { return {HashValue{std::move(h)}}; }
Value Value::parameter(std::string n) { return {ParameterValue{std::move(n)}}; }

std::string print_value(const Value& value) {
  // There is no catch-all lambda, so a new alternative in Value::Node stops this from compiling
  // until it gets a printed form.
  return std::visit(
      overloaded{
          [](const StringValue& v) { return "\"" + v.value + "\""; },
          [](const NumberValue& v) { return plain_number(v.value); },
          [](const BooleanValue& v) { return std::string(v.value ? "true" : "false"); },
          [](const ArrayValue& v) {
            std::string out = "[";
            for (std::size_t i = 0; i < v.values.size(); ++i) {
              // The separator goes before each element but the first: parameter p and hash ab give
              // [$p, #ab], and an empty array gives [].
              if (i) out += ", ";
              out += print_value(v.values[i]);
            }
            return out + "]";
          },
          [](const HashValue& v) { return "#" + v.value; },
          [](const ParameterValue& v) { return "$" + v.name; },
      },
      value.node);
}

std::string diagnostic_value(const Value& value) {
  return std::visit(
      overloaded{
          [](const StringValue& v) { return "String { value: " + debug_quoted(v.value) + " }"; },
          [](const NumberValue& v) { return "Number { value: " + debug_number(v.value) + " }"; },
          [](const BooleanValue& v) {
            return std::string("Boolean { value: ") + (v.value ? "true" : "false") + " }";
          },
          [](const ArrayValue& v) {
            std::string out = "Array { values: [";
            for (std::size_t i = 0; i < v.values.size(); ++i) {
              if (i) out += ", ";
              out += diagnostic_value(v.values[i]);
            }
            return out + "] }";
          },
          [](const HashValue& v) { return "Hash { value: " + debug_quoted(v.value) + " }"; },
          [](const ParameterValue& v) { return "Parameter { name: " + debug_quoted(v.name) + " }"; },
      },
      value.node);
}

std::string_view value_kind_name(const Value& value) {
  // The view points at the alternative's static tag, not into the value, so it stays valid after
  // the value is gone.
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::tag; }, value.node);
}

std::string_view comparator_tag(Comparator c) {
  // The order must follow Comparator: Gte is 2 and picks "gte". A swapped pair would still
  // compile.
  static constexpr std::array<std::string_view, 6> tags{"eq", "not_eq", "gte", "lte", "gt", "lt"};
  return tags[static_cast<std::size_t>(c)];
}

std::string_view comparator_symbol(Comparator c) {
  static constexpr std::array<std::string_view, 6> symbols{"=", "!=", ">=", "<=", ">", "<"};
  return symbols[static_cast<std::size_t>(c)];
}

}  // namespace kelno::cal
