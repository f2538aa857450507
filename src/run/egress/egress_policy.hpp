#pragma once
// The host-level outbound allow-list every brokered URL must pass, the
// refusal it produces, and the pure URL functions the broker applies to every
// request and every redirect hop. Nothing here looks a name up or opens a
// connection: the checks read the text of the URL only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/capability/declaration.hpp"

namespace kelno::run::egress {

// A refusal decided by the allow-list or by a caller's method grant. The
// display texts begin with a verb and carry no full stop: callers embed them
// in longer messages ("caller 'x' tried to reach ...").
struct EgressDenied {
  enum class Kind : std::uint8_t { Destination, Method };
  Kind kind;
  // Destination: "scheme://host:port", or the URL unchanged when it cannot
  // be split. Method: the method the caller tried to issue.
  std::string subject;

  static EgressDenied destination(std::string subject) { return {Kind::Destination, std::move(subject)}; }
  static EgressDenied method(std::string subject) { return {Kind::Method, std::move(subject)}; }
  std::string to_string() const;
  friend bool operator==(const EgressDenied&, const EgressDenied&) = default;
};

class EgressPolicy {
 public:
  // Every URL passes.
  static EgressPolicy unrestricted();
  // The policy of a configuration object: its "int:allowed_outbound_hosts"
  // array of URL prefixes. No configuration, a non-object or no such member
  // gives the unrestricted policy; an empty array permits nothing.
  static std::expected<EgressPolicy, std::string> from_config(const nlohmann::json* config);

  std::expected<void, EgressDenied> permits(std::string_view url) const;

  bool is_unrestricted() const { return unrestricted_; }
  const std::vector<core::capability::AllowedHost>& allowed() const { return allowed_; }

 private:
  std::vector<core::capability::AllowedHost> allowed_;
  bool unrestricted_ = true;
};

// Same scheme, host and port (defaults filled in); false when either URL
// cannot be split.
bool same_origin(std::string_view a, std::string_view b);

// A redirect's Location turned into an absolute http or https URL against
// the URL of the request that was answered, or none when it cannot be
// resolved safely (another scheme, a control character, an unusable base).
// No dot-segment removal is done.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// True when the URL's host is a loopback, private, link-local,
// shared-address or unspecified address literal, or a local name, or when
// the URL cannot be split. Host names are never resolved here.
bool is_private_destination(std::string_view url);

}  // namespace kelno::run::egress
