// The read of one secret field from a Vault secret store's HTTP API.
#include <openssl/crypto.h>

#include <cstdlib>

#include "core/capability/declaration.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "run/broker/credential_cache.hpp"
#include "run/broker/curl_easy.hpp"
#include "run/egress/loopback.hpp"

namespace kelno::run::broker {
namespace {

using core::fill;

// Ten MiB. A 200 answer larger than this is refused below as unreadable and never reaches the JSON
// parser.
constexpr std::uint64_t kAnswerBytes = 10485760;

// An unset variable and one that is not valid UTF-8 both come back as nullopt, so the caller
// reports either as missing. A variable set to nothing passes as an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !core::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::expected<std::string, std::string> mint_from_vault(std::string_view name, const CredentialSource::Vault& source) {
  auto addr = env_text("VAULT_ADDR");
  if (!addr)
    return std::unexpected(
        fill("credential '{}': a vault source needs {} in this process's environment", {name, "VAULT_ADDR"}));
  auto token = env_text("VAULT_TOKEN");
  if (!token)
    return std::unexpected(
        fill("credential '{}': a vault source needs {} in this process's environment", {name, "VAULT_TOKEN"}));
  std::string_view base = *addr;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view path = source.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url = std::string(base) + "/v1/" + std::string(path);
  // For leaving before the request is made: the token is overwritten first, with a call the
  // optimizer may not drop as a plain memset could be.
  auto fail_wiped = [&](std::string message) {
    OPENSSL_cleanse(token->data(), token->size());
    return std::unexpected(std::move(message));
  };
  auto parts = core::capability::split_url(url);
  // This must come before the token is put in a header, so that a refused address never sees it.
  // Any scheme other than http skips the loopback test.
  if (parts && parts->scheme == "http" && !egress::secret_may_travel_to(url))
    return fail_wiped(fill(
        "credential '{}': vault at {} is plain http to a host that is not loopback — the vault token would travel "
        "in clear; use https",
        {name, url}));

  CurlEasy easy;
  ResponseCapture capture;
  capture.ceiling = kAnswerBytes;
  if (easy.ok()) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // The 30 seconds cover the whole transfer, and the 5 seconds for connecting count towards
    // them.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 5L);
    easy.add_header("X-Vault-Token", *token);
    if (auto ns = env_text("VAULT_NAMESPACE")) easy.add_header("X-Vault-Namespace", *ns);
    easy.capture_into(capture);
  }
  auto error = easy.perform();
  // Wiped before the outcome is looked at, so each return below leaves this copy of the token
  // cleared.
  OPENSSL_cleanse(token->data(), token->size());
  // A transfer error that comes with an overrun ceiling is let through, so that it is reported as
  // an unreadable answer and not as silence.
  if (error && !capture.over_ceiling)
    return std::unexpected(fill("credential '{}': vault at {} did not answer ({})", {name, url, *error}));
  long status = easy.status();
  if (status != 200)
    return std::unexpected(fill(
        "credential '{}': vault answered {} for {} — check the path, the token's policy, and (for KV v2) that the "
        "path includes its 'data/' segment",
        {name, std::to_string(status), source.path}));
  if (capture.over_ceiling || !core::is_valid_utf8(capture.body))
    return std::unexpected(fill("credential '{}': vault's answer could not be read", {name}));
  auto parsed = core::parse_json(capture.body, core::DuplicateKeys::KeepLast);
  // The parsed tree holds its own strings, so the raw answer can be wiped here, before the parse
  // result is tested. A body that was not JSON is wiped too.
  OPENSSL_cleanse(capture.body.data(), capture.body.size());
  if (!parsed) return std::unexpected(fill("credential '{}': vault's answer was not JSON", {name}));
  const nlohmann::json* member = nullptr;
  auto field_of = [&](const nlohmann::json* object) -> const nlohmann::json* {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(source.field);
    return it == object->end() ? nullptr : &*it;
  };
  const nlohmann::json* data = nullptr;
  if (parsed->is_object())
    if (auto it = parsed->find("data"); it != parsed->end()) data = &*it;
  // KV v2 nests the fields as data.data, while KV v1 puts them straight under data. For
  // {"data":{"data":{"password":"x"}}} the inner object supplies password; for
  // {"data":{"password":"x"}} inner stays null and the outer one does.
  const nlohmann::json* inner = nullptr;
  if (data != nullptr && data->is_object())
    if (auto it = data->find("data"); it != data->end()) inner = &*it;
  member = field_of(inner);
  // The outer object is tried only when the inner one lacks the field. An inner field that is not
  // a string is an error, not a reason to fall back.
  if (member == nullptr) member = field_of(data);
  if (member == nullptr || !member->is_string())
    return std::unexpected(fill("credential '{}': vault's secret at {} has no string field '{}'",
                                {name, source.path, source.field}));
  // get_ref throws on a type mismatch, so it relies on the is_string test above.
  std::string value(core::trim_white_space(member->get_ref<const std::string&>()));
  return validate_minted(name, std::move(value));
}

}  // namespace kelno::run::broker
