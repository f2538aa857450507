#pragma once
// A provider spec ("anthropic:claude-…", "openai:gpt-…", "ollama:llama3",
// or a bare model name) turned into a model client, in the shape each
// caller uses: an owned loop model leg, or (resolve_toolcall) a shared
// tool-calling client for governed runs.
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "llm/llm_backend.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm {

std::expected<std::unique_ptr<LlmBackend>, LoopError> resolve_backend(std::string_view spec,
                                                              std::optional<std::string_view> base_url,
                                                              std::optional<std::string_view> key_env);

// The same client as a shared tool-calling model; several run workers may
// call it at once.
std::expected<std::shared_ptr<const run::ToolCallLlm>, LoopError> resolve_toolcall(
    std::string_view spec, std::optional<std::string_view> base_url, std::optional<std::string_view> key_env);

}  // namespace kelno::llm
