// OpenAI strict mode: a schema is sent strict only when every object in it
// requires all its declared properties; then every object is closed to
// further properties. A schema that fails the test is sent exactly as
// stored, with strict false: closing only part of it would change what the
// model may send without the guarantee strict mode gives.
#include <algorithm>
#include <vector>

#include "core/format/tool_schema/tool_schema.hpp"

namespace kelno::core::tool_schema::openai {
namespace {

bool typed_object(const Json& value) {
  auto t = value.find("type");
  return t != value.end() && t->is_string() && t->get_ref<const std::string&>() == "object";
}

struct Strict {
  Json schema;
  bool strict;
};

Result<Strict> strict_parts(const Tool& tool, Json& description, std::string& name) {
  KELNO_TRY(DefinitionParts parts, definition_parts(tool));
  name = std::move(parts.name);
  description = std::move(parts.description);
  if (tool.strict == false || !qualifies_for_strict(parts.schema)) return Strict{std::move(parts.schema), false};
  close_objects(parts.schema);
  return Strict{std::move(parts.schema), true};
}

}  // namespace

bool qualifies_for_strict(const Json& value) {
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), [](const Json& e) { return qualifies_for_strict(e); });
  }
  if (!value.is_object()) return true;
  if (typed_object(value)) {
    std::vector<std::string_view> required;
    if (auto r = value.find("required"); r != value.end() && r->is_array()) {
      for (const Json& e : *r) {
        if (e.is_string()) required.push_back(e.get_ref<const std::string&>());
      }
    }
    if (auto p = value.find("properties"); p != value.end() && p->is_object()) {
      for (const auto& [key, _] : p->items()) {
        if (std::find(required.begin(), required.end(), key) == required.end()) return false;
      }
    }
  }
  for (const auto& [_, member] : value.items()) {
    if (!qualifies_for_strict(member)) return false;
  }
  return true;
}

void close_objects(Json& value) {
  if (value.is_array()) {
    for (Json& e : value) close_objects(e);
    return;
  }
  if (!value.is_object()) return;
  if (typed_object(value)) value["additionalProperties"] = false;
  for (auto& [_, member] : value.items()) close_objects(member);
}

Result<Json> render_tools(const Tool& tool) {
  Json description;
  std::string name;
  KELNO_TRY(Strict s, strict_parts(tool, description, name));
  Json function = Json::object();
  function["name"] = std::move(name);
  function["description"] = std::move(description);
  function["parameters"] = std::move(s.schema);
  function["strict"] = s.strict;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

Result<Json> render_responses(const Tool& tool) {
  Json description;
  std::string name;
  KELNO_TRY(Strict s, strict_parts(tool, description, name));
  Json out = Json::object();
  out["type"] = "function";
  out["name"] = std::move(name);
  out["description"] = std::move(description);
  out["parameters"] = std::move(s.schema);
  out["strict"] = s.strict;
  return out;
}

}  // namespace kelno::core::tool_schema::openai
