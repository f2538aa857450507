#pragma once
// Tool definitions rendered into the objects a model provider expects in its
// tool list. Everything here is a pure function of the tool grain: no I/O,
// no shared state. Outputs are `Json` values, so serialized objects list
// their keys in byte order whatever order they were filled in.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/grain/tool.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::core::tool_schema {

enum class ToolProvider : std::uint8_t {
  OpenAiChat,
  OpenAiResponses,
  Anthropic,
  Gemini,
  Mcp,
  // Text-shaped: no JSON form, refused by render_json.
  Hermes,
  Llama31,
  MarkdownTools,
  SmlTools,
};

// "hermes", "llama31", "markdown-tools", "sml-tools" for the text-shaped
// variants; the JSON-shaped ones have display names too, for messages.
std::string_view display_name(ToolProvider provider);

// Every '.' becomes '_'; nothing else changes, the length is kept. Not one
// to one: "a.b" and "a_b" render alike, so callers offering several tools
// must check the rendered names are distinct.
std::string normalize_tool_name(std::string_view name);

struct DefinitionParts {
  std::string name;  // normalized
  std::string description;
  Json schema;
};

// The three things every provider needs. Fails with MEM-E110 when the tool
// is not a definition (checked first) or has no input schema.
Result<DefinitionParts> definition_parts(const Tool& tool);

// Dispatches to the provider's renderer; text-shaped providers fail without
// the tool being looked at.
Result<Json> render_json(const Tool& tool, ToolProvider provider);

namespace openai {
// {"type":"function","function":{name, description, parameters, strict}}
Result<Json> render_tools(const Tool& tool);
// {"type":"function", name, description, parameters, strict}
Result<Json> render_responses(const Tool& tool);
// True when every object typed exactly "object" lists each of its declared
// properties in "required", at every depth.
bool qualifies_for_strict(const Json& value);
// Sets "additionalProperties" false on every object typed "object".
void close_objects(Json& value);
}  // namespace openai

namespace anthropic {
Result<Json> render(const Tool& tool);
}
namespace gemini {
Result<Json> render(const Tool& tool);
}
namespace mcp {
Result<Json> render(const Tool& tool);
}

}  // namespace kelno::core::tool_schema
