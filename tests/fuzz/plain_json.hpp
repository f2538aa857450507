#pragma once
// A second reading of JSON text for the targets' oracles, built on the
// parser of the JSON library rather than on the engine's own reader: a tree
// that keeps every member of an object in the order written, a repeated key
// included, so that an oracle can say itself what a record reader must do
// with a key given twice. Numbers keep the kind their text has: an integer
// written without fraction or exponent (non-negative or negative) or a
// float ("-0" is the float minus zero, as the engine reads it).
//
// Used only to decide what the answer must be; the engine's reader is the
// thing being checked and is never called from here.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelno::fuzz {

struct PlainMember;

struct PlainNode {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string text;                  // a string's value
  std::vector<PlainNode> elements;   // an array's
  std::vector<PlainMember> members;  // an object's, repeats kept

  // Defined below, once a member is a complete type.
  PlainNode();
  PlainNode(const PlainNode&);
  PlainNode(PlainNode&&) noexcept;
  PlainNode& operator=(const PlainNode&);
  PlainNode& operator=(PlainNode&&) noexcept;
  ~PlainNode();

  bool is(Kind k) const { return kind == k; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
  double as_double() const {
    return kind == Kind::Unsigned ? static_cast<double>(u) : kind == Kind::Negative ? static_cast<double>(i) : f;
  }
  // The first member named `key`, or nullptr.
  const PlainNode* find(std::string_view key) const;
  // The value tree with the later of a repeated key kept (how the engine's
  // value trees hold a document), for comparing data fields.
  nlohmann::json to_json() const;
};

struct PlainMember {
  std::string first;
  PlainNode second;
};

inline PlainNode::PlainNode() = default;
inline PlainNode::PlainNode(const PlainNode&) = default;
inline PlainNode::PlainNode(PlainNode&&) noexcept = default;
inline PlainNode& PlainNode::operator=(const PlainNode&) = default;
inline PlainNode& PlainNode::operator=(PlainNode&&) noexcept = default;
inline PlainNode::~PlainNode() = default;

inline const PlainNode* PlainNode::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

inline nlohmann::json PlainNode::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return flag;
    case Kind::Unsigned: return u;
    case Kind::Negative: return i;
    case Kind::Float: return f;
    case Kind::String: return text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : elements) out.push_back(e.to_json());
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : members) out[k] = v.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace detail {

class PlainBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<PlainNode> root;

  bool null() override { return put(PlainNode{}); }
  bool boolean(bool v) override {
    PlainNode n;
    n.kind = PlainNode::Kind::Bool;
    n.flag = v;
    return put(std::move(n));
  }
  bool number_integer(std::int64_t v) override {
    PlainNode n;
    if (v == 0) {  // only "-0" reaches here as a signed zero
      n.kind = PlainNode::Kind::Float;
      n.f = -0.0;
    } else {
      n.kind = PlainNode::Kind::Negative;
      n.i = v;
    }
    return put(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) override {
    PlainNode n;
    n.kind = PlainNode::Kind::Unsigned;
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(double v, const std::string&) override {
    PlainNode n;
    n.kind = PlainNode::Kind::Float;
    n.f = v;
    return put(std::move(n));
  }
  bool string(std::string& v) override {
    PlainNode n;
    n.kind = PlainNode::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    PlainNode n;
    n.kind = PlainNode::Kind::Object;
    open_.push_back(std::move(n));
    keys_.emplace_back();
    return open_.size() <= 512;
  }
  bool key(std::string& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    PlainNode n;
    n.kind = PlainNode::Kind::Array;
    open_.push_back(std::move(n));
    keys_.emplace_back();
    return open_.size() <= 512;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool put(PlainNode n) {
    if (open_.empty()) {
      root = std::move(n);
    } else if (open_.back().kind == PlainNode::Kind::Object) {
      open_.back().members.push_back(PlainMember{keys_.back(), std::move(n)});
    } else {
      open_.back().elements.push_back(std::move(n));
    }
    return true;
  }
  bool close() {
    PlainNode n = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(n));
  }

  std::vector<PlainNode> open_;
  std::vector<std::string> keys_;
};

}  // namespace detail

// The one JSON value of `text` (white space around it allowed), or none
// when the library's parser refuses the text (or it nests past 512).
inline std::optional<PlainNode> plain_parse(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the input; JSON
  // allows none outside a string, nor raw inside one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  detail::PlainBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !builder.root) return std::nullopt;
  return std::move(builder.root);
}

// Numbers equal by kind and value: 1 and 1.0 differ, as the engine's
// readers keep them apart.
inline bool same_number_kind(const nlohmann::json& a, const PlainNode& b) {
  switch (b.kind) {
    case PlainNode::Kind::Unsigned:
      return (a.is_number_unsigned() && a.get<std::uint64_t>() == b.u) ||
             (a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() >= 0 &&
              static_cast<std::uint64_t>(a.get<std::int64_t>()) == b.u);
    case PlainNode::Kind::Negative: return a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() == b.i;
    case PlainNode::Kind::Float:
      return a.is_number_float() && (a.get<double>() == b.f || (std::isnan(a.get<double>()) && std::isnan(b.f)));
    default: return false;
  }
}

}  // namespace kelno::fuzz

namespace kelno::fuzz {

// A value tree of the engine against the plain reading of the same text,
// with the later of a repeated key kept and numbers compared by kind.
inline bool same_value(const nlohmann::json& a, const PlainNode& b) {
  using K = PlainNode::Kind;
  switch (b.kind) {
    case K::Null: return a.is_null();
    case K::Bool: return a.is_boolean() && a.get<bool>() == b.flag;
    case K::Unsigned:
    case K::Negative:
    case K::Float: return same_number_kind(a, b);
    case K::String: return a.is_string() && a.get_ref<const std::string&>() == b.text;
    case K::Array: {
      if (!a.is_array() || a.size() != b.elements.size()) return false;
      for (std::size_t i = 0; i < b.elements.size(); ++i)
        if (!same_value(a[i], b.elements[i])) return false;
      return true;
    }
    case K::Object: {
      if (!a.is_object()) return false;
      std::vector<std::pair<std::string_view, const PlainNode*>> last;
      for (const auto& [k, v] : b.members) {
        bool replaced = false;
        for (auto& [lk, lv] : last)
          if (lk == k) {
            lv = &v;
            replaced = true;
          }
        if (!replaced) last.emplace_back(k, &v);
      }
      if (a.size() != last.size()) return false;
      for (const auto& [k, v] : last) {
        const auto it = a.find(std::string(k));
        if (it == a.end() || !same_value(*it, *v)) return false;
      }
      return true;
    }
  }
  return false;
}

// Whether any object at any depth names a key twice.
inline bool repeats_a_key(const PlainNode& n) {
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (n.members[j].first == n.members[i].first) return true;
    if (repeats_a_key(n.members[i].second)) return true;
  }
  for (const auto& e : n.elements)
    if (repeats_a_key(e)) return true;
  return false;
}

}  // namespace kelno::fuzz
