#include "core/authz/authz_set.hpp"

#include <algorithm>

#include "core/json/debug_quote.hpp"

namespace kelno::core {

AuthzSet AuthzSet::unrestricted_local() { return AuthzSet{std::string(kLocalPrincipal), {}, true}; }

bool AuthzSet::allows(Verb verb, std::string_view ns) const {
  if (unrestricted) return true;
  for (const Grant& grant : grants) {
    if (std::find(grant.verbs.begin(), grant.verbs.end(), verb) == grant.verbs.end()) continue;
    if (grant.namespaces.empty()) return true;
    for (const std::string& entry : grant.namespaces) {
      if (entry == "*" || entry == ns) return true;
    }
  }
  return false;
}

Result<void> AuthzSet::check(Verb verb, std::string_view ns) const {
  if (allows(verb, ns)) return {};
  return std::unexpected(authorization_denied(principal, verb, ns));
}

KelnoError authorization_denied(std::string_view principal, Verb verb, std::string_view ns) {
  std::string message = "principal ";
  message.append(principal).append(" lacks ").append(verb_name(verb)).append(" on namespace ");
  append_quote_debug(message, ns);
  return KelnoError::authorization_denied(std::move(message));
}

}  // namespace kelno::core
