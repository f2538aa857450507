/*
 * Walks a JSON value and its schema together, depth first, and returns the kind of the first
 * violation met. The type, const and enum keywords are tested for a value of any kind; then the
 * value's own kind decides which further keywords apply, and array elements and object members
 * recurse one level deeper. Keywords with no test here are ignored, as are those whose value has
 * an unusable form. The order of the tests decides which violation is reported when several hold.
 */
#include "core/schema/instance_validator.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "core/schema/pattern_cache.hpp"
#include "core/schema/schema_validator.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

using json = nlohmann::json;

// `-0` is written as an integer, but the reader keeps it as the float
// negative zero so that stored values keep their sign; here it is the
// integer 0 it was written as.
bool is_negative_zero(const json& v) {
  // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
  return v.is_number_float() && v.get<double>() == 0.0 && std::signbit(v.get<double>());
}

// A float with a whole value, such as 2.0, is not an integer here.
bool is_integer(const json& v) { return v.is_number_integer() || is_negative_zero(v); }  // unsigned included

// JSON equality where an integer and a float never compare equal.
bool same(const json& a, const json& b) {
  // The replacement is the integer 0, which is no negative zero, so this recurses at most once for
  // each side.
  if (is_negative_zero(a)) return same(json(0), b);
  if (is_negative_zero(b)) return same(a, json(0));
  if (a.is_number() && b.is_number()) {
    // This is what keeps 1 and 1.0 apart, inside arrays and objects too.
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      // nlohmann stores signed and unsigned integers as different types. The sign is tested before
      // the cast, since -1 cast to 64 bits unsigned would equal 18446744073709551615.
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const json& u = a.is_number_unsigned() ? a : b;
        const json& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  // Must come after the number branch: a signed 5 and an unsigned 5 differ in type() yet are
  // equal.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that both have the same keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// 1 fits, 0 does not, -1 not a known type name.
int fits_type(const json& v, std::string_view name) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "integer") return is_integer(v);
  return -1;
}

std::optional<std::uint64_t> bound(const json& schema, const char* key) {
  auto it = schema.find(key);
  // Only a value stored as unsigned counts, which is how nlohmann's parser stores non-negative
  // whole numbers. For -1 or 3.0 the keyword sets no bound.
  if (it == schema.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // Lengths are counted in code points, not bytes: "é" is two bytes in UTF-8 and counts as 1.
  // decode_utf8 advances pos.
  for (std::size_t pos = 0; pos < s.size(); ++n) decode_utf8(s, pos);
  return n;
}

}  // namespace

std::string_view as_str(InstanceViolation v) {
  switch (v) {
    case InstanceViolation::Shape: return "shape";
    case InstanceViolation::Type: return "type";
    case InstanceViolation::Required: return "required";
    case InstanceViolation::Size: return "size";
  }
  return {};
}

std::optional<InstanceViolation> validate_instance_rec(const json& instance, const json& schema,
                                                       std::size_t depth) {
  // The root is depth 0, so depth 16 is still checked and depth 17 is refused.
  if (depth > kSchemaMaxDepth) return InstanceViolation::Shape;
  // A schema that is not an object sets no constraint.
  if (!schema.is_object()) return std::nullopt;

  if (auto t = schema.find("type"); t != schema.end()) {
    std::vector<std::string> names;
    if (t->is_string()) names.push_back(t->get<std::string>());
    else if (t->is_array())
      for (const auto& e : *t)
        if (e.is_string()) names.push_back(e.get<std::string>());
    // With no string among the type names, the keyword constrains nothing.
    if (!names.empty()) {
      bool ok = false;
      // One fitting name is enough. An unknown name gives -1, which counts as a fit, so it never
      // causes a rejection.
      for (const auto& n : names) ok = ok || fits_type(instance, n) != 0;
      if (!ok) return InstanceViolation::Type;
    }
  }
  if (auto c = schema.find("const"); c != schema.end() && !same(instance, *c)) return InstanceViolation::Type;
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool ok = false;
    for (const auto& option : *e) ok = ok || same(instance, option);
    if (!ok) return InstanceViolation::Type;
  }

  if (instance.is_number()) {
    const double x = instance.get<double>();
    auto num = [&](const char* key) -> std::optional<double> {
      auto it = schema.find(key);
      if (it == schema.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    if (auto b = num("minimum"); b && x < *b) return InstanceViolation::Size;
    if (auto b = num("maximum"); b && x > *b) return InstanceViolation::Size;
    if (auto b = num("exclusiveMinimum"); b && x <= *b) return InstanceViolation::Size;
    if (auto b = num("exclusiveMaximum"); b && x >= *b) return InstanceViolation::Size;
    // A divisor of zero or below is skipped, which also avoids dividing by zero. The tolerance
    // absorbs rounding: 0.3 / 0.1 gives 2.9999999999999996 and passes as 3, while 0.35 / 0.1 is
    // about 3.5 and fails.
    if (auto m = num("multipleOf"); m && *m > 0) {
      const double q = x / *m;
      if (std::fabs(q - std::round(q)) > 0.000000001) return InstanceViolation::Size;
    }
  } else if (instance.is_string()) {
    const auto& s = instance.get_ref<const std::string&>();
    const std::size_t n = scalar_count(s);
    if (auto b = bound(schema, "minLength"); b && n < *b) return InstanceViolation::Size;
    if (auto b = bound(schema, "maxLength"); b && n > *b) return InstanceViolation::Size;
    if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
      // The local shared pointer keeps the compiled pattern alive during the match even if another
      // thread evicts it from the cache.
      const std::shared_ptr<const re2::RE2> re = schema_pattern(p->get_ref<const std::string&>());
      // PartialMatch accepts a match anywhere in the string, so a pattern must carry its own
      // anchors to cover the whole. A pattern that does not compile rejects every string.
      if (!re->ok() || !re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re))
        return InstanceViolation::Shape;
    }
  } else if (instance.is_array()) {
    if (auto b = bound(schema, "minItems"); b && instance.size() < *b) return InstanceViolation::Size;
    if (auto b = bound(schema, "maxItems"); b && instance.size() > *b) return InstanceViolation::Size;
    if (auto items = schema.find("items"); items != schema.end() && items->is_object())
      for (const auto& e : instance)
        if (auto v = validate_instance_rec(e, *items, depth + 1)) return v;
  } else if (instance.is_object()) {
    // Tested before the counts and the members, so a missing member is reported as Required even
    // when another member is wrong as well.
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const auto& r : *req)
        if (r.is_string() && !instance.contains(r.get_ref<const std::string&>()))
          return InstanceViolation::Required;
    if (auto b = bound(schema, "minProperties"); b && instance.size() < *b) return InstanceViolation::Size;
    if (auto b = bound(schema, "maxProperties"); b && instance.size() > *b) return InstanceViolation::Size;
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    for (auto it = instance.begin(); it != instance.end(); ++it) {
      if (props != schema.end() && props->is_object()) {
        if (auto sub = props->find(it.key()); sub != props->end()) {
          if (auto v = validate_instance_rec(*it, *sub, depth + 1)) return v;
          // A declared member answers to its own schema only; additionalProperties is for the
          // rest.
          continue;
        }
      }
      if (extra == schema.end()) continue;
      // With only "a" declared and additionalProperties false, {"a": 1, "b": 2} fails with Shape
      // at "b". The value true accepts any extra member.
      if (extra->is_boolean() && !extra->get<bool>()) return InstanceViolation::Shape;
      if (extra->is_object())
        if (auto v = validate_instance_rec(*it, *extra, depth + 1)) return v;
    }
  }
  return std::nullopt;
}

}  // namespace kelno::core
