#pragma once
// A provider spec ("anthropic:claude-…", "openai:gpt-…", "ollama:llama3",
// or a bare model name) turned into a model client. The provider clients
// are not part of this build yet: every spec is refused with LOP-E050
// naming what is missing, so callers already take the shape they will keep.
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "llm/llm_backend.hpp"

namespace kelno::llm {

std::expected<std::unique_ptr<LlmBackend>, LoopError> resolve(std::string_view spec,
                                                              std::optional<std::string_view> base_url,
                                                              std::optional<std::string_view> key_env);

}  // namespace kelno::llm
