#include "run/broker/credential.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/anon/hmac.hpp"
#include "core/capability/declaration.hpp"
#include "core/json/debug_quote.hpp"
#include "core/process/spawn.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::run::broker {
namespace {

using core::fill;
using core::trim_white_space;

constexpr std::string_view kHeaderPrefix = "header:";
constexpr std::string_view kCmdPrefix = "cmd:";
constexpr std::string_view kVaultPrefix = "vault:";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tab, printable ASCII and every byte from 0x80 up may ride in a header value.
bool header_value_bytes_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == 0x09 || (b >= 0x20 && b != 0x7F);
  });
}

using Parsed = std::expected<std::pair<CredentialSource, std::optional<std::string>>, std::string>;

Parsed parse_header_form(std::string_view spec) {
  std::string_view after = spec.substr(kHeaderPrefix.size());
  std::size_t eq = after.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(fill(
        "credential spec {}: a header credential is written header:<Name>=<source>, e.g. "
        "header:X-Api-Key=cmd:cat /run/secrets/key",
        {quote_entry(spec)}));
  std::string header(trim_white_space(after.substr(0, eq)));
  if (!core::capability::is_valid_header_name(header))
    return std::unexpected(fill(
        "credential header {} is not a valid HTTP header name — write header:<Name>=<source>, e.g. "
        "header:X-Api-Key=cmd:…",
        {quote_entry(header)}));
  std::string lowered = ascii_lower(header);
  if (core::capability::is_broker_owned_header(lowered))
    return std::unexpected(fill(
        "credential header {} is owned by the broker — a bearer credential already rides in Authorization; "
        "drop the header: prefix to use it",
        {quote_entry(header)}));
  if (core::capability::is_framing_header(lowered))
    return std::unexpected(
        fill("credential header {} frames the HTTP message and cannot carry a credential", {quote_entry(header)}));
  std::string_view source = after.substr(eq + 1);
  std::string_view lead = source;
  while (!lead.empty()) {
    std::size_t pos = 0;
    char32_t cp = core::decode_utf8(lead, pos);
    if (!core::is_white_space(cp)) break;
    lead.remove_prefix(pos);
  }
  if (lead.starts_with(kHeaderPrefix))
    return std::unexpected(fill("credential spec {} selects a header twice", {quote_entry(spec)}));
  auto inner = CredentialSource::from_spec(source);
  if (!inner) return inner;
  auto& [src, principal] = *inner;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CredentialSource::Env>) {
          k.credential = k.credential.in_header(header);
        } else {
          k.header = header;
        }
      },
      src.kind);
  return inner;
}

}  // namespace

std::string quote_entry(std::string_view text) { return core::quote_debug(text); }

Credential::~Credential() {
  std::visit([](auto& f) { core::anon::wipe(f.value.data(), f.value.size()); }, form_);
}

std::pair<std::string, std::string> Credential::wire_header() const {
  if (const auto* b = std::get_if<Bearer>(&form_)) return {"Authorization", "Bearer " + b->value};
  const auto& h = std::get<Header>(form_);
  return {h.name, h.value};
}

Credential Credential::in_header(std::string name) const {
  const std::string& value =
      std::holds_alternative<Bearer>(form_) ? std::get<Bearer>(form_).value : std::get<Header>(form_).value;
  return header(std::move(name), value);
}

std::expected<Credential, std::string> Credential::bearer_from_env(std::string_view var) {
  std::string name(var);
  const char* raw = name.empty() || name.find('=') != std::string::npos ? nullptr : std::getenv(name.c_str());
  if (raw == nullptr || !core::is_valid_utf8(raw))
    return std::unexpected(fill("credential env var {} is not set", {quote_entry(name)}));
  std::string value(raw);
  if (trim_white_space(value).empty()) {
    core::anon::wipe(value.data(), value.size());
    return std::unexpected(fill("credential env var {} is empty", {quote_entry(name)}));
  }
  if (!header_value_bytes_ok(value)) {
    core::anon::wipe(value.data(), value.size());
    return std::unexpected(fill(
        "credential env var {} holds a control character (such as CR/LF) and cannot be sent in an HTTP header",
        {quote_entry(name)}));
  }
  core::proc::deny_env_var(name);
  return bearer(std::move(value));
}

std::expected<std::pair<Credential, std::optional<std::string>>, std::string> Credential::bearer_from_env_spec(
    std::string_view spec) {
  std::string_view stripped = trim_white_space(spec);
  std::string_view var = stripped;
  std::optional<std::string> principal;
  if (std::size_t at = stripped.find('@'); at != std::string_view::npos) {
    std::string_view p = trim_white_space(stripped.substr(at + 1));
    if (p.empty())
      return std::unexpected(fill(
          "credential spec {} has an empty principal after '@' — write NAME=VAR for an unbound credential, or "
          "NAME=VAR@principal to bind one",
          {quote_entry(stripped)}));
    principal = std::string(p);
    var = trim_white_space(stripped.substr(0, at));
  }
  auto credential = bearer_from_env(var);
  if (!credential) return std::unexpected(std::move(credential).error());
  return std::pair{std::move(*credential), std::move(principal)};
}

std::expected<std::pair<CredentialSource, std::optional<std::string>>, std::string> CredentialSource::from_spec(
    std::string_view spec) {
  std::string_view s = trim_white_space(spec);
  if (s.starts_with(kHeaderPrefix)) return parse_header_form(s);
  if (s.starts_with(kCmdPrefix)) {
    std::string_view command = trim_white_space(s.substr(kCmdPrefix.size()));
    if (command.empty()) return std::unexpected(std::string("credential spec 'cmd:' names no command"));
    return std::pair{CredentialSource{Cmd{std::nullopt, std::string(command), {}, kDefaultTtl}}, std::nullopt};
  }
  if (s.starts_with(kVaultPrefix)) {
    std::string_view rest = trim_white_space(s.substr(kVaultPrefix.size()));
    std::size_t hash = rest.find('#');
    if (hash == std::string_view::npos)
      return std::unexpected(fill(
          "credential spec {}: a vault source is written vault:<path>#<field>, e.g. "
          "vault:secret/data/google#access_token",
          {quote_entry(s)}));
    std::string_view path = trim_white_space(rest.substr(0, hash));
    std::string_view field = trim_white_space(rest.substr(hash + 1));
    if (path.empty() || field.empty())
      return std::unexpected(
          fill("credential spec {}: both the path and the field must be non-empty", {quote_entry(s)}));
    for (const char* name : {"VAULT_TOKEN", "VAULT_ADDR", "VAULT_NAMESPACE"}) core::proc::deny_env_var(name);
    return std::pair{CredentialSource{Vault{std::nullopt, std::string(path), std::string(field), kDefaultTtl}},
                     std::nullopt};
  }
  auto env = Credential::bearer_from_env_spec(s);
  if (!env) return std::unexpected(std::move(env).error());
  return std::pair{CredentialSource{Env{std::move(env->first)}}, std::move(env->second)};
}

CredentialSource CredentialSource::with_resolver_config(CredentialSource source, std::optional<std::uint64_t> ttl_secs,
                                                        const std::vector<std::string>& resolver_env) {
  auto capped = [&](std::chrono::seconds current) {
    if (!ttl_secs) return current;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ttl_secs, 4294967295ull)));
  };
  if (auto* cmd = std::get_if<Cmd>(&source.kind)) {
    cmd->ttl = capped(cmd->ttl);
    cmd->resolver_env.insert(cmd->resolver_env.end(), resolver_env.begin(), resolver_env.end());
  } else if (auto* vault = std::get_if<Vault>(&source.kind)) {
    vault->ttl = capped(vault->ttl);
  }
  return source;
}

}  // namespace kelno::run::broker
