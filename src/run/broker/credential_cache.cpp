#include "run/broker/credential_cache.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/anon/hmac.hpp"
#include "core/process/spawn.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::run::broker {
namespace {

using core::fill;
using CacheClock = std::chrono::steady_clock;

constexpr std::uint64_t kResolverOutputBytes = 65536;
constexpr int kResolverSeconds = 30;

std::string lossy_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) core::append_utf8(out, core::decode_utf8(bytes, pos));
  return out;
}

std::expected<std::string, std::string> run_resolver(std::string_view name, const CredentialSource::Cmd& source) {
  std::vector<std::string> names = core::proc::EnvPolicy::minimal_allow();
  names.insert(names.end(), source.resolver_env.begin(), source.resolver_env.end());
  core::proc::SpawnPolicy policy;
  // The host names the extra variables for its resolvers explicitly, so a
  // name listed there reaches the command even when it is registered secret.
  policy.env = core::proc::EnvPolicy{core::proc::EnvPolicy::Allow{std::move(names)}};
  policy.timeout = std::chrono::seconds(kResolverSeconds);
  policy.max_output_bytes = kResolverOutputBytes;
  auto out = core::proc::run({"/bin/sh", {"-c", source.command}}, std::nullopt, {}, policy);
  if (!out)
    return std::unexpected(
        fill("credential '{}': its resolver could not be started ({})", {name, out.error().message()}));
  if (out->timed_out)
    return std::unexpected(fill("credential '{}': its resolver exceeded {}s and was killed",
                                {name, std::to_string(kResolverSeconds)}));
  if (!(WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0)) {
    core::anon::wipe(out->stdout_bytes.data(), out->stdout_bytes.size());
    return std::unexpected(
        fill("credential '{}': its resolver exited with {}", {name, core::proc::describe_status(out->status)}));
  }
  std::string text = lossy_utf8(out->stdout_bytes);
  core::anon::wipe(out->stdout_bytes.data(), out->stdout_bytes.size());
  std::string value(core::trim_white_space(text));
  core::anon::wipe(text.data(), text.size());
  return validate_minted(name, std::move(value));
}

}  // namespace

std::optional<Credential> CredentialCache::fresh(std::string_view name, CacheClock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !(it->second.expires_at > now)) return std::nullopt;
  return it->second.credential;
}

void CredentialCache::store(const std::string& name, Credential credential, CacheClock::time_point expires_at) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(name, CachedCredential{std::move(credential), expires_at});
}

void CredentialCache::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

std::expected<std::string, std::string> validate_minted(std::string_view name, std::string value) {
  if (value.empty()) return std::unexpected(fill("credential '{}': its resolver returned nothing", {name}));
  bool ok = std::all_of(value.begin(), value.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == 0x09 || (b >= 0x20 && b != 0x7F);
  });
  if (!ok) {
    core::anon::wipe(value.data(), value.size());
    return std::unexpected(fill(
        "credential '{}': its resolver returned a value that is not a valid HTTP header value — a control "
        "character here would forge a second header on every request",
        {name}));
  }
  return value;
}

std::expected<Credential, std::string> resolve_credential(std::string_view name, const CredentialSource& source,
                                                          CredentialCache& cache) {
  if (const auto* env = std::get_if<CredentialSource::Env>(&source.kind)) return env->credential;
  const CacheClock::time_point start = CacheClock::now();
  if (auto cached = cache.fresh(name, start)) return std::move(*cached);
  std::expected<std::string, std::string> value;
  std::optional<std::string> header;
  std::chrono::seconds ttl{0};
  if (const auto* cmd = std::get_if<CredentialSource::Cmd>(&source.kind)) {
    value = run_resolver(name, *cmd);
    header = cmd->header;
    ttl = cmd->ttl;
  } else {
    const auto& vault = std::get<CredentialSource::Vault>(source.kind);
    value = mint_from_vault(name, vault);
    header = vault.header;
    ttl = vault.ttl;
  }
  if (!value) return std::unexpected(std::move(value).error());
  Credential credential = header ? Credential::header(*header, std::move(*value)) : Credential::bearer(std::move(*value));
  CacheClock::time_point expires = start;
  if (ttl <= std::chrono::duration_cast<std::chrono::seconds>(CacheClock::time_point::max() - start)) expires = start + ttl;
  cache.store(std::string(name), credential, expires);
  return credential;
}

void invalidate_credential(std::string_view name, CredentialCache& cache) { cache.remove(name); }

}  // namespace kelno::run::broker
