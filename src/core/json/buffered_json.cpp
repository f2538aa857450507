/*
 * Builds captures and converts them to and from Json trees. The factories pick the storage
 * alternative, and from_json goes through them while it recurses into arrays and objects; to_json
 * recurses the other way through a visitor. The round trip is not exact: repeated keys collapse,
 * and binary data comes back as an array of numbers.
 */
#include "core/json/buffered_json.hpp"

namespace kelno::core {

BufferedJson::BufferedJson() : value_(nullptr) {}
BufferedJson::BufferedJson(std::nullptr_t) : value_(nullptr) {}
BufferedJson::BufferedJson(Storage value) : value_(std::move(value)) {}

BufferedJson BufferedJson::boolean(bool v) { return BufferedJson(Storage(v)); }
BufferedJson BufferedJson::unsigned_integer(std::uint64_t v) { return BufferedJson(Storage(v)); }
BufferedJson BufferedJson::floating(double v) { return BufferedJson(Storage(v)); }
BufferedJson BufferedJson::string(std::string v) { return BufferedJson(Storage(std::move(v))); }
BufferedJson BufferedJson::array(Array v) { return BufferedJson(Storage(std::move(v))); }
BufferedJson BufferedJson::object(Object v) { return BufferedJson(Storage(std::move(v))); }

// Equality compares the stored alternative as well as the number, so 5 held as signed would differ
// from 5 held as unsigned. Passing non-negative values on keeps one form for each integer; the
// Storage constructor does no such step.
BufferedJson BufferedJson::integer(std::int64_t v) {
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  return BufferedJson(Storage(v));
}

BufferedJson BufferedJson::from_json(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      return {};
    case value_t::boolean:
      return boolean(value.get<bool>());
    // A tree built in code can hold 5 as a signed integer, so integer() sorts it by sign again.
    case value_t::number_integer:
      return integer(value.get<std::int64_t>());
    case value_t::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case value_t::number_float:
      return floating(value.get<double>());
    case value_t::string:
      return string(value.get<std::string>());
    // Bytes have no alternative of their own; 0xFF is kept as the unsigned number 255.
    case value_t::binary: {
      Array bytes;
      for (const auto byte : value.get_binary()) bytes.push_back(unsigned_integer(byte));
      return array(std::move(bytes));
    }
    case value_t::array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(from_json(element));
      return array(std::move(elements));
    }
    case value_t::object: {
      Object members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items()) members.emplace_back(key, from_json(member));
      return object(std::move(members));
    }
  }
  return {};
}

Json BufferedJson::to_json() const {
  struct Visitor {
    Json operator()(std::nullptr_t) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(std::uint64_t v) const { return v; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const { return v; }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const Array& v) const {
      Json out = Json::array();
      for (const auto& element : v) out.push_back(element.to_json());
      return out;
    }
    Json operator()(const Object& v) const {
      Json out = Json::object();
      // Assignment through the key replaces an earlier member: a capture with a = 1 and then a = 2
      // becomes a tree with a = 2.
      for (const auto& [key, member] : v) out[key] = member.to_json();
      return out;
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace kelno::core
