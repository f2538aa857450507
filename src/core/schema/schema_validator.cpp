/*
 * Decides whether a schema stays within the supported subset and words the first departure found.
 * validate checks the root and hands over to visit, which recurses through nested schemas and
 * returns a SchemaSubsetError that to_string turns into a coded message. Patterns are
 * test-compiled on the way, and under the standard limit that goes through the cache the instance
 * checks also use. A shared matcher for tool names is kept here too.
 */
#include "core/schema/schema_validator.hpp"

#include <array>
#include <memory>

#include "core/schema/pattern_cache.hpp"
#include "core/text/fill.hpp"

namespace kelno::core {
namespace {

// Listing a keyword only makes visit accept it; if its value holds schemas, visit also needs a
// branch that descends into them.
constexpr std::array<std::string_view, 24> kKeywords{
    "type",      "properties",     "required",        "enum",      "description",
    "items",     "additionalProperties", "default",   "minimum",   "maximum",
    "exclusiveMinimum", "exclusiveMaximum", "minItems", "maxItems", "minLength",
    "maxLength", "pattern",        "format",          "multipleOf", "maxProperties",
    "minProperties", "examples",   "const",           "title"};
constexpr std::array<std::string_view, 6> kFormats{"date-time", "date", "time",
                                                   "email",     "uri",  "uuid"};

bool listed(std::span<const std::string_view> list, std::string_view key) {
  for (std::string_view k : list)
    if (k == key) return true;
  return false;
}

}  // namespace

std::string SchemaSubsetError::to_string() const {
  switch (kind) {
    case SchemaSubsetErrorKind::RootNotObject:
      return "MEM-E101: schema root must be an object with type=\"object\"";
    case SchemaSubsetErrorKind::UnsupportedKeyword:
      return fill("MEM-E102: schema uses unsupported keyword `{}`", {detail});
    case SchemaSubsetErrorKind::UnsupportedFormat:
      return fill("MEM-E102: schema uses unsupported format value `{}`", {detail});
    case SchemaSubsetErrorKind::ContainsPii:
      return fill("MEM-E104: schema contains PII (category {})", {detail});
    case SchemaSubsetErrorKind::DepthExceeded:
      // Only this kind uses depth and limit: 17 and 16 give "schema recursion depth 17 exceeds
      // limit 16".
      return fill("MEM-E105: schema recursion depth {} exceeds limit {}",
                  {num_u(depth), num_u(limit)});
    case SchemaSubsetErrorKind::PatternInvalid:
      return fill("MEM-E106: schema pattern invalid: {}", {detail});
  }
  return {};
}

const SchemaValidator& SchemaValidator::standard() {
  // The validator holds spans, not copies. The two lists have static storage, so they outlive
  // every use of it.
  static const SchemaValidator v(kKeywords, kFormats, kSchemaMaxDepth, kSchemaPatternSizeLimit);
  return v;
}

std::optional<SchemaSubsetError> SchemaValidator::validate(const nlohmann::json& schema) const {
  if (!schema.is_object()) return SchemaSubsetError{SchemaSubsetErrorKind::RootNotObject, {}};
  auto t = schema.find("type");
  // The type must be the plain string; a list such as ["object"] is refused at the root. Nested
  // schemas are free of this rule.
  if (t == schema.end() || !t->is_string() || t->get_ref<const std::string&>() != "object")
    return SchemaSubsetError{SchemaSubsetErrorKind::RootNotObject, {}};
  return visit(schema, 0);
}

std::optional<SchemaSubsetError> SchemaValidator::visit(const nlohmann::json& schema,
                                                        std::size_t depth) const {
  // Tested before the object check, so even a boolean schema one level too deep is refused.
  if (depth > max_depth_)
    return SchemaSubsetError{SchemaSubsetErrorKind::DepthExceeded, {}, depth, max_depth_};
  if (!schema.is_object()) return std::nullopt;
  // nlohmann's object is a std::map: iteration is in byte order of the keys.
  for (const auto& [key, value] : schema.items()) {
    // Keys and their sub-schemas are handled in one pass, so an error inside "items" is reported
    // before an unknown key "zzz" beside it, because "items" sorts first.
    if (!listed(keywords_, key))
      return SchemaSubsetError{SchemaSubsetErrorKind::UnsupportedKeyword, key};
    if (key == "items" || key == "additionalProperties") {
      // Both forms are walked, a single schema or a list of them, each one level deeper. A boolean
      // additionalProperties needs no visit.
      if (value.is_array()) {
        for (const auto& element : value)
          if (auto e = visit(element, depth + 1)) return e;
      } else if (value.is_object()) {
        if (auto e = visit(value, depth + 1)) return e;
      }
    } else if (key == "properties" || key == "patternProperties") {
      // The keys in here are member names, not keywords, so they are not looked up in the list;
      // only the schemas under them are visited.
      if (value.is_object())
        for (const auto& [name, sub] : value.items())
          if (auto e = visit(sub, depth + 1)) return e;
    } else if (key == "format") {
      // A format that is not a string passes unchecked, and so does such a pattern below.
      if (value.is_string() && !listed(formats_, value.get_ref<const std::string&>()))
        return SchemaSubsetError{SchemaSubsetErrorKind::UnsupportedFormat,
                                 value.get<std::string>()};
    } else if (key == "pattern") {
      if (value.is_string()) {
        if (auto why = schema_pattern_error(value.get_ref<const std::string&>(),
                                            pattern_size_limit_))
          return SchemaSubsetError{SchemaSubsetErrorKind::PatternInvalid, *why};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> schema_pattern_error(std::string_view pattern,
                                                std::int64_t size_limit) {
  // Under the standard limit the compiled pattern is the one instance checks
  // will use, so it is kept; any other limit compiles a pattern of its own.
  const std::shared_ptr<const re2::RE2> re = size_limit == kSchemaPatternSizeLimit
                                                  ? schema_pattern(pattern)
                                                  : compile_schema_pattern(pattern, size_limit);
  if (re->ok()) return std::nullopt;
  // The size failure gets a text of its own that names the limit; other failures keep the engine's
  // text.
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge)
    return fill("Compiled regex exceeds size limit of {} bytes.", {num(size_limit)});
  return re->error();
}

const re2::RE2& tool_name_re() {
  // A function-local static is initialised once even when threads race for it, and a const RE2 may
  // be used by several threads at the same time.
  static const re2::RE2 re{re2::StringPiece(kToolNamePattern.data(), kToolNamePattern.size())};
  return re;
}

}  // namespace kelno::core
