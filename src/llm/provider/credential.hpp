#pragma once
// How a model client proves itself. A credential either authenticates a
// request itself (returning the header pairs to send) or hands out a token
// that the client sends under its own scheme. Implementations are shared
// by every thread that calls the client and must tolerate concurrent use.
// Tokens live in memory only: never in the store, a log or an error text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/loop_error.hpp"

namespace kelno::llm::provider {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RequestView {
  std::string_view method;
  std::string_view url;
  std::string_view body;
};

class Credential {
 public:
  Credential() = default;
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  virtual ~Credential() = default;

  virtual std::expected<std::string, LoopError> token() const = 0;
  virtual std::string_view kind() const = 0;
  // A list: these pairs authenticate the request; none: send `token`.
  virtual std::expected<std::optional<HeaderPairs>, LoopError> authorize(const RequestView& request) const = 0;
};

// A key read from the environment; wiped when dropped.
class StaticKey final : public Credential {
 public:
  explicit StaticKey(std::string key) : key_(std::move(key)) {}
  ~StaticKey() override;

  std::expected<std::string, LoopError> token() const override { return key_; }
  std::string_view kind() const override { return "static"; }
  std::expected<std::optional<HeaderPairs>, LoopError> authorize(const RequestView&) const override {
    return std::optional<HeaderPairs>{};
  }

 private:
  std::string key_;
};

enum class AuthScheme : std::uint8_t { ApiKeyHeader, Bearer };

// ("x-api-key", token) or ("authorization", "Bearer " + token).
std::pair<std::string, std::string> auth_header(AuthScheme scheme, std::string_view token);

// Every occurrence of `token` in `text` replaced by "[redacted-credential]";
// an empty token changes nothing.
std::string redact(std::string text, std::string_view token);

}  // namespace kelno::llm::provider
