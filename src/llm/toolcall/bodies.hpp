#pragma once
// Request bodies of the provider clients. All pure: a body is a `Json`
// value, so it serializes with its keys in ascending byte order at every
// level. Only tool rendering can fail.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/tool_schema/tool_schema.hpp"
#include "core/json/json_value.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm::toolcall {

using run::RequestProfile;
using run::ToolCallError;
using run::ToolCallRequest;

std::expected<core::Json, ToolCallError> anthropic_body(const ToolCallRequest& request, std::string_view model,
                                                        const RequestProfile& profile);
std::expected<core::Json, ToolCallError> openai_body(const ToolCallRequest& request, std::string_view model,
                                                     const RequestProfile& profile);
std::expected<core::Json, ToolCallError> ollama_body(const ToolCallRequest& request, std::string_view model);

// The OpenAI-shaped message list, shared by the OpenAI and Ollama bodies.
std::vector<core::Json> openai_messages(const ToolCallRequest& request);

// Each tool rendered in order; the first failure ends it. Two offered tools
// whose rendered names coincide ("a.b" and "a_b") are refused: the model
// could not tell them apart and a call would reach the wrong one.
std::expected<std::vector<core::Json>, ToolCallError> render_tools(std::span<const core::Tool> tools,
                                                                   core::tool_schema::ToolProvider provider);

// The Claude families that still take a sampling temperature.
bool anthropic_accepts_temperature(std::string_view model);

// The OpenAI loop leg's body: system then user message, "temperature" the
// integer 0, and the op's schema as strict structured output when `strict`
// and the op has one, else JSON mode.
core::Json build_body(std::string_view model, std::string_view system, std::string_view user, std::string_view op,
                      bool strict);

}  // namespace kelno::llm::toolcall
