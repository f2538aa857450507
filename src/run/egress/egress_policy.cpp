/*
 * Decides from a URL's text whether a request may go out, and turns a redirect's Location into the
 * next URL to decide on. The functions rely on split_url for scheme, host and port; when it fails,
 * a restricted policy refuses, same_origin is false and is_private_destination is true.
 * resolve_location consults neither the allow-list nor the private-address rule, so its result
 * still has to pass those checks.
 */
#include "run/egress/egress_policy.hpp"

#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "run/egress/ip_literal.hpp"

namespace kelno::run::egress {
namespace {

using core::capability::AllowedHost;
using core::capability::split_url;

constexpr std::string_view kAllowKey = "int:allowed_outbound_hosts";

// Tests code points, not bytes: "À" is stored as C3 80 and passes, although the byte 0x80 alone
// would fall in the refused range.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = core::decode_utf8(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute-form reference, lower-cased, or none.
std::optional<std::string> absolute_scheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view head = text.substr(0, colon);
  if (head.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (!ascii_letter(head[0])) return std::nullopt;
  std::string scheme;
  for (char c : head) {
    bool ok = ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

std::optional<std::string> resolve_once(std::string_view base, std::string_view location, int depth) {
  std::string_view loc = core::trim_white_space(location);
  if (loc.empty() || has_control_character(loc)) return std::nullopt;
  if (auto scheme = absolute_scheme(loc)) {
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    // The authority follows the scheme's colon at once: otherwise the URL
    // splitter would take a longer scheme ("http:" in "http:://h") and a
    // host the client never connects to.
    if (loc.substr(scheme->size(), 3) != "://") return std::nullopt;
    // The split serves only as a test; the trimmed text is returned as it was written.
    if (!split_url(loc)) return std::nullopt;
    return std::string(loc);
  }
  auto parts = split_url(base);
  if (!parts) return std::nullopt;
  std::uint16_t default_port = parts->scheme == "https" ? 443 : 80;
  std::string prefix = parts->scheme + "://" + parts->host;
  if (parts->port != default_port) prefix += ":" + std::to_string(parts->port);
  if (loc.starts_with("//")) {
    // A network-path reference must pass the absolute-form rules itself.
    if (depth > 0) return std::nullopt;
    std::string absolute = parts->scheme + "://" + std::string(loc.substr(2));
    return resolve_once(base, absolute, depth + 1);
  }
  if (loc.starts_with("/")) return prefix + std::string(loc);
  std::string_view rest = base.substr(base.find("://") + 3);
  std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  std::size_t last = path.rfind('/');
  std::string_view dir = last == std::string_view::npos ? std::string_view("/") : path.substr(0, last + 1);
  return prefix + std::string(dir) + std::string(loc);
}

}  // namespace

std::string EgressDenied::to_string() const {
  if (kind == Kind::Destination)
    return core::fill("tried to reach '{}', which is outside its declared allowed_outbound_hosts", {subject});
  return core::fill("tried to issue {}, which it is not permitted — a caller that declares no methods may only read",
                    {subject});
}

EgressPolicy EgressPolicy::unrestricted() { return EgressPolicy{}; }

std::expected<EgressPolicy, std::string> EgressPolicy::from_config(const nlohmann::json* config) {
  if (config == nullptr || !config->is_object()) return unrestricted();
  auto it = config->find(kAllowKey);
  if (it == config->end()) return unrestricted();
  if (!it->is_array()) return std::unexpected(std::string("int:allowed_outbound_hosts must be an array of URL prefixes"));
  EgressPolicy policy;
  // Cleared before any entry is read. Left at its default of true, an empty array would permit
  // every URL instead of none.
  policy.unrestricted_ = false;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return std::unexpected(std::string("int:allowed_outbound_hosts entries must be strings"));
    auto host = AllowedHost::parse_labeled(entry.get_ref<const std::string&>(), "allowed_outbound_hosts");
    // One bad entry fails the whole configuration; no policy with the remaining entries is
    // returned.
    if (!host) return std::unexpected(std::move(host).error());
    policy.allowed_.push_back(std::move(*host));
  }
  return policy;
}

std::expected<void, EgressDenied> EgressPolicy::permits(std::string_view url) const {
  if (unrestricted_) return {};
  auto parts = split_url(url);
  if (!parts) return std::unexpected(EgressDenied::destination(std::string(url)));
  for (const auto& entry : allowed_)
    if (entry.matches(parts->scheme, parts->host, parts->port)) return {};
  // The subject is rebuilt from the split parts, so the path and query stay out of the message and
  // the port is written even when it is the default.
  return std::unexpected(EgressDenied::destination(
      core::fill("{}://{}:{}", {parts->scheme, parts->host, std::to_string(parts->port)})));
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = split_url(a);
  auto pb = split_url(b);
  // Two URLs that cannot be split are not the same origin, even when their texts are equal.
  if (!pa || !pb) return false;
  return pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  return resolve_once(base, location, 0);
}

bool is_private_destination(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return true;
  std::string_view host = parts->host;
  // Without this "localhost." would miss the name test, and "127.0.0.1." would not read as a
  // literal because of its empty last part.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (auto v4 = read_ipv4_literal(host)) return is_private_ipv4(*v4);
  if (auto v6 = read_ipv6_literal(host)) return is_private_ipv6(*v6);
  // Any other name ends here as not private; check_destination_addresses goes on to resolve it.
  return false;
}

}  // namespace kelno::run::egress
