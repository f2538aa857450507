#pragma once
// One JSON value captured exactly as read: numbers keep the class the reader
// gave them, objects keep their members in document order with duplicate keys
// included. Readers that must see a repeated key, or that must decide which
// failure comes first by member order, work on this capture rather than on
// `Json`, whose objects hold each key once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::core {

class BufferedJson {
 public:
  using Array = std::vector<BufferedJson>;
  using Member = std::pair<std::string, BufferedJson>;
  using Object = std::vector<Member>;
  // Numbers: a non-negative integer is unsigned, a negative one signed, every
  // other number a double.
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  // Out of line, like the factories: building a value instantiates the
  // storage variant's constructors and destructor over the recursive array
  // and object alternatives, which every includer would otherwise compile.
  BufferedJson();
  BufferedJson(std::nullptr_t);  // NOLINT(google-explicit-constructor)
  explicit BufferedJson(Storage value);

  static BufferedJson boolean(bool v);
  static BufferedJson unsigned_integer(std::uint64_t v);
  static BufferedJson integer(std::int64_t v);  // non-negative values become unsigned
  static BufferedJson floating(double v);
  static BufferedJson string(std::string v);
  static BufferedJson array(Array v);
  static BufferedJson object(Object v);

  // A parsed tree's capture: members in its (byte) key order, each key once.
  static BufferedJson from_json(const Json& value);
  // Back to a tree; of repeated keys the last one wins.
  Json to_json() const;

  const Storage& storage() const { return value_; }
  Storage& storage() { return value_; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool is_boolean() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(value_) || std::holds_alternative<std::int64_t>(value_) ||
           std::holds_alternative<double>(value_);
  }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // nullptr when the value is of another kind.
  const bool* if_boolean() const { return std::get_if<bool>(&value_); }
  const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&value_); }
  const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&value_); }
  const double* if_float() const { return std::get_if<double>(&value_); }
  const std::string* if_string() const { return std::get_if<std::string>(&value_); }
  const Array* if_array() const { return std::get_if<Array>(&value_); }
  const Object* if_object() const { return std::get_if<Object>(&value_); }

  friend bool operator==(const BufferedJson&, const BufferedJson&) = default;

 private:
  Storage value_;
};

}  // namespace kelno::core
