/*
 * Stores each client's settings at construction and answers small questions about the model from
 * its name alone, without sending anything. Requests later combine the stored base with a fixed
 * path through endpoint_url.
 */
#include "llm/provider/clients.hpp"

#include "llm/toolcall/bodies.hpp"

namespace kelno::llm::provider {

// The path must bring its own leading slash: a base ending in "/v1//" plus "/chat/completions"
// ends in "/v1/chat/completions".
std::string endpoint_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

Anthropic::Anthropic(std::string model, std::string base_url, std::unique_ptr<Credential> credential, AuthScheme auth,
                     run::RequestProfile profile, ClientLimits limits)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      credential_(std::move(credential)),
      auth_(auth),
      profile_(std::move(profile)),
      limits_(limits) {}

std::optional<std::uint64_t> Anthropic::context_window() const {
  // The test is on the prefix, so a name such as "vendor/claude-x" reports no known window.
  if (model_.starts_with("claude-")) return 200000;
  return std::nullopt;
}

std::optional<double> Anthropic::effective_temperature(double requested) const {
  if (toolcall::anthropic_accepts_temperature(model_)) return requested;
  return std::nullopt;
}

OpenAiCompat::OpenAiCompat(std::string base_url, std::string model, std::unique_ptr<Credential> credential,
                           std::string_view provider, run::RequestProfile profile, ClientLimits limits)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      credential_(std::move(credential)),
      provider_(provider),
      profile_(std::move(profile)),
      limits_(limits) {}

Ollama::Ollama(std::string host, std::string model, ClientLimits limits)
    : host_(std::move(host)), model_(std::move(model)), limits_(limits) {}

}  // namespace kelno::llm::provider
