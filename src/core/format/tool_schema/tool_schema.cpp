/*
 * Turns a tool grain into the JSON object that one provider's tool list takes. render_json picks
 * the renderer; the ones in this file start from definition_parts, so a tool that is no definition
 * or lacks an input schema is refused before any output is built. They then move the parts under
 * the key names of their provider and add the optional keys it has. The tool itself is only read.
 */
#include "core/format/tool_schema/tool_schema.hpp"

namespace kelno::core::tool_schema {

// The switch has no default, so the compiler can warn about an enumerator added without a name; a
// value outside the enumeration ends up as "unknown".
std::string_view display_name(ToolProvider provider) {
  switch (provider) {
    case ToolProvider::OpenAiChat: return "openai-chat";
    case ToolProvider::OpenAiResponses: return "openai-responses";
    case ToolProvider::Anthropic: return "anthropic";
    case ToolProvider::Gemini: return "gemini";
    case ToolProvider::Mcp: return "mcp";
    case ToolProvider::Hermes: return "hermes";
    case ToolProvider::Llama31: return "llama31";
    case ToolProvider::MarkdownTools: return "markdown-tools";
    case ToolProvider::SmlTools: return "sml-tools";
  }
  return "unknown";
}

// Edits a copy byte by byte, so "fs.read.v2" becomes "fs_read_v2" and an empty name stays empty.
std::string normalize_tool_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

Result<DefinitionParts> definition_parts(const Tool& tool) {
  if (tool.kind != ToolKind::Definition) {
    return std::unexpected(KelnoError::tool_render_unsupported("action " + tool.tool_name + " is not kind=definition"));
  }
  std::string description;
  // A description that is present wins even when it is empty; content is used only when there is
  // none. With neither, the description is empty text and the call still succeeds.
  if (tool.tool_description) {
    description = *tool.tool_description;
  } else if (tool.content) {
    description = *tool.content;
  }
  if (!tool.input_schema) {
    return std::unexpected(KelnoError::tool_render_unsupported("action " + tool.tool_name + " missing input_schema"));
  }
  // The schema is copied out of the const tool, so a renderer may move it or close its objects
  // without changing the stored one.
  return DefinitionParts{normalize_tool_name(tool.tool_name), std::move(description), *tool.input_schema};
}

Result<Json> render_json(const Tool& tool, ToolProvider provider) {
  switch (provider) {
    case ToolProvider::OpenAiChat: return openai::render_tools(tool);
    case ToolProvider::OpenAiResponses: return openai::render_responses(tool);
    case ToolProvider::Anthropic: return anthropic::render(tool);
    case ToolProvider::Gemini: return gemini::render(tool);
    case ToolProvider::Mcp: return mcp::render(tool);
    // Listed one by one rather than under a default, so a new provider missing here can draw a
    // compiler warning; all four leave the switch for the shared failure below.
    case ToolProvider::Hermes:
    case ToolProvider::Llama31:
    case ToolProvider::MarkdownTools:
    case ToolProvider::SmlTools: break;
  }
  return std::unexpected(KelnoError::tool_render_unsupported("provider " + std::string(display_name(provider)) +
                                                             " is text-shaped; use render_text"));
}

namespace anthropic {
Result<Json> render(const Tool& tool) {
  KELNO_TRY(DefinitionParts parts, definition_parts(tool));
  Json out = Json::object();
  out["name"] = std::move(parts.name);
  out["description"] = std::move(parts.description);
  out["input_schema"] = std::move(parts.schema);
  // Presence decides, not length: an empty list of examples gives an empty "input_examples" array,
  // while an absent one leaves the key out.
  if (tool.examples) {
    Json examples = Json::array();
    for (const auto& e : *tool.examples) examples.push_back(e);
    out["input_examples"] = std::move(examples);
  }
  return out;
}
}  // namespace anthropic

namespace gemini {
Result<Json> render(const Tool& tool) {
  KELNO_TRY(DefinitionParts parts, definition_parts(tool));
  Json out = Json::object();
  out["name"] = std::move(parts.name);
  out["description"] = std::move(parts.description);
  out["parameters"] = std::move(parts.schema);
  return out;
}
}  // namespace gemini

namespace mcp {
Result<Json> render(const Tool& tool) {
  KELNO_TRY(DefinitionParts parts, definition_parts(tool));
  Json out = Json::object();
  out["name"] = std::move(parts.name);
  out["description"] = std::move(parts.description);
  out["inputSchema"] = std::move(parts.schema);
  if (tool.output_schema) out["outputSchema"] = *tool.output_schema;
  if (tool.annotations) {
    // Each inner pair starts with a string, which makes the JSON library build an object here and
    // not an array of arrays. The three hints are written together or not at all.
    out["annotations"] = Json{{"readOnlyHint", tool.annotations->read_only},
                              {"destructiveHint", tool.annotations->destructive},
                              {"idempotentHint", tool.annotations->idempotent}};
  }
  return out;
}
}  // namespace mcp

}  // namespace kelno::core::tool_schema
