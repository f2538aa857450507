/*
 * Builds caller grants and answers what they permit. The builders run on an rvalue, change it in
 * place and move it out, so a chain passes one grant along instead of copying it. Lookups change
 * nothing.
 */
#include "run/broker/grants.hpp"

#include "core/text/trim.hpp"

namespace kelno::run::broker {

CallerGrant CallerGrant::credential(std::string_view name) && {
  credentials.try_emplace(std::string(name));
  return std::move(*this);
}

CallerGrant CallerGrant::credential_for(std::string_view name, std::vector<core::capability::AllowedHost> hosts) && {
  // A new name starts with an empty list, so passing no hosts leaves it open to any host. Hosts
  // added after credential() narrow that grant to them.
  auto& list = credentials[std::string(name)];
  list.insert(list.end(), std::make_move_iterator(hosts.begin()), std::make_move_iterator(hosts.end()));
  return std::move(*this);
}

CallerGrant CallerGrant::method(std::string_view text) && {
  std::string upper(core::trim_white_space(text));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  methods.insert(std::move(upper));
  return std::move(*this);
}

bool CallerGrant::permits_method(std::string_view method) const {
  // The comparison is case-sensitive. Once POST is added, GET needs its own entry.
  if (methods.empty()) return method == "GET" || method == "HEAD";
  return methods.contains(method);
}

CredentialPermit CallerGrant::permits_credential(std::string_view name, std::string_view url) const {
  auto it = credentials.find(name);
  if (it == credentials.end()) return CredentialPermit::NotGranted;
  if (it->second.empty()) return CredentialPermit::Granted;
  for (const auto& host : it->second)
    if (host.permits_url(url)) return CredentialPermit::Granted;
  return CredentialPermit::OtherHost;
}

EgressGrants EgressGrants::grant(std::string_view caller, CallerGrant grant) && {
  callers.insert_or_assign(std::string(caller), std::move(grant));
  return std::move(*this);
}

// The pointer refers into this object, so replacing the grant or destroying the object invalidates
// it.
const CallerGrant* EgressGrants::grant_of(std::string_view caller) const {
  if (auto it = callers.find(caller); it != callers.end()) return &it->second;
  return default_grant ? &*default_grant : nullptr;
}

}  // namespace kelno::run::broker
