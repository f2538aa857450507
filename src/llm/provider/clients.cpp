#include "llm/provider/clients.hpp"

namespace kelno::llm::provider {

std::string endpoint_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

Anthropic::Anthropic(std::string model, std::string base_url, std::unique_ptr<Credential> credential, AuthScheme auth,
                     ClientLimits limits)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      credential_(std::move(credential)),
      auth_(auth),
      limits_(limits) {}

OpenAiCompat::OpenAiCompat(std::string base_url, std::string model, std::unique_ptr<Credential> credential,
                           std::string_view provider, ClientLimits limits)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      credential_(std::move(credential)),
      provider_(provider),
      limits_(limits) {}

Ollama::Ollama(std::string host, std::string model, ClientLimits limits)
    : host_(std::move(host)), model_(std::move(model)), limits_(limits) {}

}  // namespace kelno::llm::provider
