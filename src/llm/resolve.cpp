#include "llm/resolve.hpp"

namespace kelno::llm {

std::expected<std::unique_ptr<LlmBackend>, LoopError> resolve(std::string_view /*spec*/,
                                                              std::optional<std::string_view> /*base_url*/,
                                                              std::optional<std::string_view> /*key_env*/) {
  return std::unexpected(LoopError::llm("this build has no LLM provider clients (anthropic, openai, ollama)"));
}

}  // namespace kelno::llm
