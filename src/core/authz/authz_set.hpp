#pragma once
// The rights of one principal and the one decision procedure every surface
// applies before it acts. A plain value: built once (from the principal's
// stored grants, or as the unrestricted local user) and never changed, so
// it may be read from any thread; copies are deep.
#include <string>
#include <string_view>
#include <vector>

#include "core/authz/grant.hpp"
#include "core/authz/verb.hpp"
#include "core/result.hpp"

namespace kelno::core {

// The principal of a memory on which nobody configured rights.
inline constexpr std::string_view kLocalPrincipal = "user:local";

struct AuthzSet {
  std::string principal;
  std::vector<Grant> grants;  // in the order they were loaded
  bool unrestricted = false;  // every verb on every namespace, whatever the grants say

  // {"user:local", no grants, unrestricted}.
  static AuthzSet unrestricted_local();

  // Allowed when unrestricted, or when some grant lists the verb and either
  // lists no namespace, lists "*", or lists `ns` exactly. No prefix matching.
  // A write or supersede into one of the engine's namespaces
  // (engine_namespaces.hpp) through "*" or no namespace also needs
  // admin_everywhere().
  bool allows(Verb verb, std::string_view ns) const;

  // Unrestricted, or admin granted on "*" (or with no namespace listed):
  // the right that GRANT needs, and that a host write into the engine's
  // namespaces needs.
  bool admin_everywhere() const;

  // As `allows`; a refusal is AUT-E001 "principal {} lacks {} on namespace
  // {}" (name as is, verb name, namespace quoted with escapes). Allocates
  // only on refusal.
  Result<void> check(Verb verb, std::string_view ns) const;

  friend bool operator==(const AuthzSet&, const AuthzSet&) = default;
};

// The refusal `check` returns, for callers that decide themselves.
KelnoError authorization_denied(std::string_view principal, Verb verb, std::string_view ns);

}  // namespace kelno::core
