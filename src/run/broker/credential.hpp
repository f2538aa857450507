#pragma once
// What stands behind a credential name: where its value comes from (an
// environment variable read once, a resolver command, or a string field of
// a secret in a Vault secret store), and the value the broker attaches to a
// tool's outbound request. Tools never hold these values.
//
// Every environment variable that carries or unlocks a credential is
// registered as secret once it is read, so no tool process sees it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelno::run::broker {

// A resolved credential value. The value is wiped when the object ends.
class Credential {
 public:
  struct Bearer {
    std::string value;  // sent as "Authorization: Bearer <value>"
  };
  struct Header {
    std::string name;  // as the host wrote it
    std::string value;
  };

  static Credential bearer(std::string value) { return Credential(Bearer{std::move(value)}); }
  static Credential header(std::string name, std::string value) {
    return Credential(Header{std::move(name), std::move(value)});
  }

  // The credential read from environment variable `var` (already stripped),
  // registering it as secret on success.
  static std::expected<Credential, std::string> bearer_from_env(std::string_view var);
  // "VAR" or "VAR@principal": the credential and the principal it binds.
  static std::expected<std::pair<Credential, std::optional<std::string>>, std::string> bearer_from_env_spec(
      std::string_view spec);

  Credential(const Credential&) = default;
  Credential(Credential&&) noexcept = default;
  Credential& operator=(const Credential&) = default;
  Credential& operator=(Credential&&) noexcept = default;
  ~Credential();

  // The header this credential adds to a request: (name, value).
  std::pair<std::string, std::string> wire_header() const;
  // The same value sent under another header.
  Credential in_header(std::string name) const;
  const std::variant<Bearer, Header>& form() const { return form_; }

  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  explicit Credential(std::variant<Bearer, Header> form) : form_(std::move(form)) {}
  std::variant<Bearer, Header> form_;
};

struct CredentialSource {
  static constexpr std::chrono::seconds kDefaultTtl{300};

  // An environment variable read once, when the spec was parsed; never
  // cached, never read again.
  struct Env {
    Credential credential;
  };
  // A command whose standard output is the credential.
  struct Cmd {
    std::optional<std::string> header;
    std::string command;
    std::vector<std::string> resolver_env;
    std::chrono::seconds ttl = kDefaultTtl;
  };
  // The string field `field` of the secret at `path` of the store at
  // VAULT_ADDR.
  struct Vault {
    std::optional<std::string> header;
    std::string path;
    std::string field;
    std::chrono::seconds ttl = kDefaultTtl;
  };

  std::variant<Env, Cmd, Vault> kind;

  // A SOURCE text: VAR, VAR@principal, cmd:COMMAND or vault:PATH#FIELD, each
  // optionally prefixed header:NAME=. The principal comes only from the
  // VAR@principal form.
  static std::expected<std::pair<CredentialSource, std::optional<std::string>>, std::string> from_spec(
      std::string_view spec);
  // Applies the host's resolver options: a lifetime (capped at 2^32-1
  // seconds) for command and store sources, extra environment names for
  // commands. Env sources are unchanged.
  static CredentialSource with_resolver_config(CredentialSource source, std::optional<std::uint64_t> ttl_secs,
                                               const std::vector<std::string>& resolver_env);

  bool is_env() const { return std::holds_alternative<Env>(kind); }
};

// The text in double quotes with quotes, backslashes and control
// characters escaped, as messages show an option entry.
std::string quote_entry(std::string_view text);

}  // namespace kelno::run::broker
