#include "core/authz/authz_set.hpp"

#include <algorithm>

#include "core/authz/engine_namespaces.hpp"
#include "core/json/debug_quote.hpp"

namespace kelno::core {

AuthzSet AuthzSet::unrestricted_local() { return AuthzSet{std::string(kLocalPrincipal), {}, true}; }

namespace {

enum class Reach { Everywhere, Named, Both };

// Whether some grant gives `verb` on every namespace ("*" or no namespace
// listed), on `ns` by name, or by either.
bool granted(const std::vector<Grant>& grants, Verb verb, std::string_view ns, Reach reach) {
  const bool everywhere = reach != Reach::Named;
  const bool named = reach != Reach::Everywhere;
  for (const Grant& grant : grants) {
    if (std::find(grant.verbs.begin(), grant.verbs.end(), verb) == grant.verbs.end()) continue;
    if (grant.namespaces.empty()) {
      if (everywhere) return true;
      continue;
    }
    for (const std::string& entry : grant.namespaces) {
      if ((everywhere && entry == "*") || (named && entry == ns)) return true;
    }
  }
  return false;
}

}  // namespace

bool AuthzSet::allows(Verb verb, std::string_view ns) const {
  if (unrestricted) return true;
  // The engine's namespaces hold what their readers believe (grants, the
  // audit chain, the loop's records). A write that reaches one through "*"
  // is allowed only with admin on every namespace, which could grant itself
  // that write anyway; a grant that names the namespace reaches it as any
  // grant does.
  if ((verb == Verb::Write || verb == Verb::Supersede) && is_engine_namespace(ns)) {
    if (granted(grants, verb, ns, Reach::Named)) return true;
    return granted(grants, verb, ns, Reach::Everywhere) && admin_everywhere();
  }
  return granted(grants, verb, ns, Reach::Both);
}

bool AuthzSet::admin_everywhere() const {
  return unrestricted || granted(grants, Verb::Admin, "*", Reach::Everywhere);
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
