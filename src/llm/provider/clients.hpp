/*
 * Pairs each provider's settings with two interfaces on one object, so the same client can be
 * handed out as a loop backend or as a tool-calling model. Requests work from the base URL, limits
 * and other settings fixed by the constructor, and the request methods are const. Anthropic and
 * OpenAiCompat also hold a credential and a request profile; Ollama holds neither.
 */
#pragma once
// The three model provider clients: Anthropic Messages, OpenAI-compatible
// chat completions and Ollama chat. Each serves the loop's model legs
// (LlmBackend) and, for governed runs, tool calling. A client is immutable
// once built and owns its texts, so one instance may serve many threads.
#include <memory>
#include <string>
#include <string_view>

#include "llm/http/transport.hpp"
#include "llm/llm_backend.hpp"
#include "llm/provider/credential.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm::provider {

// The default bases differ in depth because the call code appends different paths: "/v1/messages"
// to this one, but "/chat/completions" to the OpenAI base, which therefore already carries "/v1".
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
// Host and port only, since the Ollama call appends the whole "/api/chat" path itself.
inline constexpr std::string_view kOllamaHost = "http://127.0.0.1:11434";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The time limits and caps of one client's requests. Fixed by default;
// tests shorten them.
struct ClientLimits {
  // The blocking call methods hand this set to the transport.
  http::Limits whole = http::Limits::whole();
  http::Limits stream = http::Limits::stream();
};

// `base` with every trailing "/" removed, then `path`.
std::string endpoint_url(std::string_view base, std::string_view path);

class Anthropic final : public LlmBackend, public run::ToolCallLlm {
 public:
  // The model comes first here but second in the other two clients. Both arguments are strings, so
  // swapping them still compiles.
  Anthropic(std::string model, std::string base_url, std::unique_ptr<Credential> credential,
            AuthScheme auth = AuthScheme::ApiKeyHeader, run::RequestProfile profile = {}, ClientLimits limits = {});

  std::string model() const override { return model_; }
  std::expected<std::string, LoopError> complete(std::string_view request) const override;

  std::string provider() const override { return "anthropic"; }
  std::optional<std::uint64_t> context_window() const override;
  std::optional<double> effective_temperature(double requested) const override;
  std::optional<std::string> request_profile_digest() const override { return profile_.digest(); }
  run::ToolCallResult call(const run::ToolCallRequest& request) const override;
  run::ToolCallResult call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const override;

  const std::string& base_url() const { return base_url_; }
  // Dereferences without a check, so the client must have been built with a non-null credential.
  const Credential& credential() const { return *credential_; }
  AuthScheme auth() const { return auth_; }
  const run::RequestProfile& profile() const { return profile_; }
  const ClientLimits& limits() const { return limits_; }

 private:
  std::string model_;
  std::string base_url_;
  std::unique_ptr<Credential> credential_;
  // Selects between the x-api-key header and a bearer header; OpenAiCompat has no such field
  // because its call fixes Bearer.
  AuthScheme auth_;
  run::RequestProfile profile_;
  ClientLimits limits_;
};

class OpenAiCompat final : public LlmBackend, public run::ToolCallLlm {
 public:
  OpenAiCompat(std::string base_url, std::string model, std::unique_ptr<Credential> credential,
               std::string_view provider = "openai", run::RequestProfile profile = {}, ClientLimits limits = {});

  std::string model() const override { return model_; }
  std::expected<std::string, LoopError> complete(std::string_view request) const override;

  std::string provider() const override { return std::string(provider_); }
  std::optional<std::string> request_profile_digest() const override { return profile_.digest(); }
  run::ToolCallResult call(const run::ToolCallRequest& request) const override;
  run::ToolCallResult call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const override;

  const std::string& base_url() const { return base_url_; }
  const Credential& credential() const { return *credential_; }
  std::string_view provider_label() const { return provider_; }
  const run::RequestProfile& profile() const { return profile_; }
  const ClientLimits& limits() const { return limits_; }

 private:
  std::string base_url_;
  std::string model_;
  std::unique_ptr<Credential> credential_;
  // A view, not a copy: the label's characters must outlive the client. The default "openai" is a
  // literal and does; a temporary string would not.
  std::string_view provider_;
  run::RequestProfile profile_;
  ClientLimits limits_;
};

// Takes no profile, so no profile extras or temperature omission apply to its body, and no
// credential, so its call passes null in that place.
class Ollama final : public LlmBackend, public run::ToolCallLlm {
 public:
  Ollama(std::string host, std::string model, ClientLimits limits = {});

  std::string model() const override { return model_; }
  std::expected<std::string, LoopError> complete(std::string_view request) const override;

  std::string provider() const override { return "ollama"; }
  run::ToolCallResult call(const run::ToolCallRequest& request) const override;
  run::ToolCallResult call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const override;

  const std::string& host() const { return host_; }
  const ClientLimits& limits() const { return limits_; }

 private:
  std::string host_;
  std::string model_;
  ClientLimits limits_;
};

}  // namespace kelno::llm::provider
