#pragma once
// The capability declaration of a code-carrying tool: which hosts, methods,
// paths, credentials and headers its brokered HTTP calls may use, and
// whether it may read blobs. Error texts are plain (no code); callers wrap
// them into their own errors.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelno::core::capability {

struct AllowedHost {
  std::string host;  // lower-cased; a leading "*." matches any subdomain
  std::optional<std::string> scheme;
  std::optional<std::uint16_t> port;

  // An allow-list entry written as a URL (scheme and port set).
  static std::expected<AllowedHost, std::string> parse_labeled(std::string_view entry,
                                                               std::string_view label);
  // A bare host pattern (neither scheme nor port).
  static std::expected<AllowedHost, std::string> parse_host_pattern(std::string_view pattern,
                                                                    std::string_view label);
  bool matches(std::string_view scheme, std::string_view host, std::uint16_t port) const;
  bool permits_url(std::string_view url) const;

  friend bool operator==(const AllowedHost&, const AllowedHost&) = default;
};

struct HttpCapability {
  std::vector<AllowedHost> hosts;          // never empty
  std::vector<std::string> path_prefixes;  // empty: any path
  std::set<std::string> methods;           // upper case; empty: GET and HEAD
  std::set<std::string> credentials;       // empty: none
  std::set<std::string> headers;           // lower case; empty: none
};

enum class DeniedKind : std::uint8_t {
  UndeclaredCapability,
  HostNotNamed,
  PathOutsidePrefixes,
  MethodNotPermitted,
  CredentialNotNamed,
  CredentialNotPaired,
  HeaderNotNamed,
};

struct CapabilityDenied {
  DeniedKind kind;
  std::string first;
  std::string second;  // CredentialNotPaired: the URL

  std::string to_string() const;
  friend bool operator==(const CapabilityDenied&, const CapabilityDenied&) = default;
};

struct Declaration {
  std::vector<HttpCapability> http;
  std::optional<bool> blob_read;  // none: not declared

  static std::expected<Declaration, std::string> parse(const nlohmann::json& value);
  // None when the request is permitted.
  std::optional<CapabilityDenied> permits(std::string_view url, std::string_view method,
                                          std::optional<std::string_view> credential,
                                          const std::vector<std::string>& headers) const;
};

struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port;
};
std::expected<UrlParts, std::string> split_url(std::string_view url);
// Never empty; query and fragment excluded.
std::string url_path(std::string_view url);

std::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json* value,
                                                                 std::string_view key);

bool is_valid_header_name(std::string_view name);
bool is_broker_owned_header(std::string_view name);
// Headers that frame the message or steer the connection (length, transfer
// coding, connection options, upgrades, host, proxy-*): only the HTTP client
// may write them, since one set by a caller could make an upstream read a
// second, unchecked request out of the body. Compared trimmed, ignoring case.
bool is_framing_header(std::string_view name);

inline constexpr std::uint64_t kDefaultTransferBytes = 1048576;
inline constexpr std::uint64_t kMaxTransferBytes = 33554432;

std::expected<std::optional<std::uint64_t>, std::string> transfer_limit(
    const nlohmann::json* limits, std::string_view key);
// max_response_bytes first, then max_request_bytes; the first error.
std::expected<void, std::string> validate_transfer_limits(const nlohmann::json* limits);

}  // namespace kelno::core::capability
