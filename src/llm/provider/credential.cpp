/*
 * Turns a token into the header pair that carries it, and removes it from memory and from texts.
 */
#include "llm/provider/credential.hpp"

#include "core/anon/hmac.hpp"

namespace kelno::llm::provider {

StaticKey::~StaticKey() { core::anon::wipe(key_.data(), key_.size()); }

std::pair<std::string, std::string> auth_header(AuthScheme scheme, std::string_view token) {
  switch (scheme) {
    case AuthScheme::ApiKeyHeader: return {"x-api-key", std::string(token)};
    case AuthScheme::Bearer: break;
  }
  return {"authorization", "Bearer " + std::string(token)};
}

std::string redact(std::string text, std::string_view token) {
  if (token.empty()) return text;
  constexpr std::string_view kMark = "[redacted-credential]";
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), kMark);
    // Resumes after the mark: a token such as "red" also occurs inside the mark, and rescanning it
    // would never end.
    at += kMark.size();
  }
  return text;
}

}  // namespace kelno::llm::provider
