#pragma once
// Resolution of a credential name to the value the broker attaches, with a
// per-broker cache for command and secret-store values. The cache lock is
// held only for one lookup, one store or one removal, never while a command
// runs or the store is read.
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "run/broker/credential.hpp"

namespace kelno::run::broker {

struct CachedCredential {
  Credential credential;
  std::chrono::steady_clock::time_point expires_at;  // fresh while after now
};

// One broker's cache of command and secret-store credentials, by name.
class CredentialCache {
 public:
  CredentialCache() = default;
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  std::optional<Credential> fresh(std::string_view name, std::chrono::steady_clock::time_point now) const;
  void store(const std::string& name, Credential credential, std::chrono::steady_clock::time_point expires_at);
  void remove(std::string_view name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, CachedCredential, std::less<>> entries_;
};

// The credential of `name`: an Env source's stored value, else a fresh cache
// entry, else the command's output or the store's field (cached for the
// source's lifetime, counted from the start of this resolution). A failure
// is a complete sentence for the run's audit trail, never for the tool.
std::expected<Credential, std::string> resolve_credential(std::string_view name, const CredentialSource& source,
                                                          CredentialCache& cache);
// The value, or the message for an empty value or one that would break a
// header line.
std::expected<std::string, std::string> validate_minted(std::string_view name, std::string value);
void invalidate_credential(std::string_view name, CredentialCache& cache);

// The field of the secret store read behind a Vault source (VAULT_ADDR,
// VAULT_TOKEN, VAULT_NAMESPACE from this process's environment).
std::expected<std::string, std::string> mint_from_vault(std::string_view name, const CredentialSource::Vault& source);

}  // namespace kelno::run::broker
