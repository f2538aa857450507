#pragma once
// A provider spec ("anthropic:claude-…", "openai:gpt-…", "ollama:llama3",
// or a bare model name) turned into a configured client. Nothing is
// cached: every call reads the environment again and builds a new client.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/loop_error.hpp"
#include "llm/provider/clients.hpp"

namespace kelno::llm::provider {

using Provider = std::variant<std::unique_ptr<Anthropic>, std::unique_ptr<OpenAiCompat>, std::unique_ptr<Ollama>>;

// Every failure is LOP-E050 with a detail naming the command-line flags
// (model, llm_cmd, the key variable); no text ever holds a key.
std::expected<Provider, LoopError> build_provider(std::string_view spec, std::optional<std::string_view> base_url,
                                                  std::optional<std::string_view> key_env);

// The key from `key_env`, else the provider's own variable. A variable the
// caller named is registered secret once read, so no child inherits it.
std::expected<std::string, LoopError> read_key(std::optional<std::string_view> key_env, std::string_view provider);

// True for http:// or https:// URLs whose host is loopback.
bool sends_key_safely(std::string_view base);

}  // namespace kelno::llm::provider
