// Tool schemas and the values checked against them. The input is a schema
// and an instance, both JSON, split at the first line holding only "---".
// The subset check reads any schema; the instance check runs on schemas the
// subset check accepts, as it does when a tool is declared. An instance it
// accepts must satisfy the schema's type, const, enum, required and bounds,
// as a second, plain reading (below) sees them, at every level the schema
// describes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/schema/instance_validator.hpp"
#include "core/schema/schema_validator.hpp"
#include "core/text/unicode.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

using json = nlohmann::json;

// Integers are the numbers written without a fraction or exponent; the
// reader keeps "-0" as a float, which is the integer 0 all the same.
bool integral(const json& v) {
  return v.is_number_integer() || (v.is_number_float() && v.get<double>() == 0.0 && std::signbit(v.get<double>()));
}

__int128 wide(const json& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// Two numbers in order. Bounds compare as doubles (so beyond 2^53 two
// neighbouring integers are one value to them).
int compare(const json& a, const json& b) {
  const double x = a.get<double>();
  const double y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (integral(a) != integral(b)) return false;
    if (integral(a)) return wide(a) == wide(b);
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same_value(*it, b.at(it.key()))) return false;
    return true;
  }
  return a == b;
}

bool has_type(const json& v, const std::string& name) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "integer") return integral(v);
  return true;  // an unknown name constrains nothing
}

const json* member(const json& schema, const char* key) {
  const auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

// A count bound: an integer at least 0.
bool count_bound(const json* b, std::uint64_t& out) {
  if (b == nullptr || !b->is_number_unsigned()) return false;
  out = b->get<std::uint64_t>();
  return true;
}

std::size_t scalars(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) core::decode_utf8(s, pos);
  return n;
}

void satisfies(const json& v, const json& schema, std::size_t depth) {
  if (!schema.is_object() || depth > core::kSchemaMaxDepth) return;
  if (const json* t = member(schema, "type")) {
    bool named = false;
    bool ok = false;
    if (t->is_string()) {
      named = true;
      ok = has_type(v, t->get<std::string>());
    } else if (t->is_array()) {
      for (const auto& name : *t) {
        if (!name.is_string()) continue;
        named = true;
        ok = ok || has_type(v, name.get<std::string>());
      }
    }
    FUZZ_CHECK(!named || ok);
  }
  if (const json* c = member(schema, "const")) FUZZ_CHECK(same_value(v, *c));
  if (const json* e = member(schema, "enum"); e != nullptr && e->is_array()) {
    bool found = false;
    for (const auto& option : *e) found = found || same_value(v, option);
    FUZZ_CHECK(found);
  }
  std::uint64_t n = 0;
  if (v.is_number()) {
    for (const char* key : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
      const json* b = member(schema, key);
      if (b == nullptr || !b->is_number()) continue;
      const int order = compare(v, *b);
      const std::string k = key;
      if (k == "minimum") FUZZ_CHECK(order >= 0);
      if (k == "maximum") FUZZ_CHECK(order <= 0);
      if (k == "exclusiveMinimum") FUZZ_CHECK(order > 0);
      if (k == "exclusiveMaximum") FUZZ_CHECK(order < 0);
    }
  } else if (v.is_string()) {
    const std::size_t length = scalars(v.get<std::string>());
    if (count_bound(member(schema, "minLength"), n)) FUZZ_CHECK(length >= n);
    if (count_bound(member(schema, "maxLength"), n)) FUZZ_CHECK(length <= n);
  } else if (v.is_array()) {
    if (count_bound(member(schema, "minItems"), n)) FUZZ_CHECK(v.size() >= n);
    if (count_bound(member(schema, "maxItems"), n)) FUZZ_CHECK(v.size() <= n);
    if (const json* items = member(schema, "items"))
      for (const auto& e : v) satisfies(e, *items, depth + 1);
  } else if (v.is_object()) {
    if (const json* req = member(schema, "required"); req != nullptr && req->is_array())
      for (const auto& name : *req)
        if (name.is_string()) FUZZ_CHECK(v.contains(name.get<std::string>()));
    if (count_bound(member(schema, "minProperties"), n)) FUZZ_CHECK(v.size() >= n);
    if (count_bound(member(schema, "maxProperties"), n)) FUZZ_CHECK(v.size() <= n);
    const json* props = member(schema, "properties");
    const json* extra = member(schema, "additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (props != nullptr && props->is_object() && props->contains(it.key())) {
        satisfies(*it, props->at(it.key()), depth + 1);
      } else if (extra != nullptr) {
        FUZZ_CHECK(!(extra->is_boolean() && !extra->get<bool>()));
        satisfies(*it, *extra, depth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [schema_text, instance_text] = fuzz::split_once(fuzz::as_text(data, size), "\n---\n");
  const auto schema = core::parse_json(schema_text, core::DuplicateKeys::KeepLast);
  if (!schema) return 0;
  if (const auto error = core::SchemaValidator::standard().validate(*schema)) {
    fuzz::answer("schema refused: " + error->to_string());
    return 0;
  }
  const auto instance = core::parse_json(instance_text, core::DuplicateKeys::KeepLast);
  if (!instance) return 0;
  if (const auto violation = core::validate_instance_rec(*instance, *schema)) {
    fuzz::answer("instance refused: " + std::string(core::as_str(*violation)));
    return 0;
  }
  fuzz::answer("instance accepted");
  satisfies(*instance, *schema, 0);
  return 0;
}
