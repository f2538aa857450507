#pragma once
// What each caller of a broker may do: which HTTP methods it may use and
// which configured credentials it may have attached, towards which hosts.
// Grants are built by chaining; they never change once a broker started.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/capability/declaration.hpp"

namespace kelno::run::broker {

enum class CredentialPermit : std::uint8_t { NotGranted, OtherHost, Granted };

struct CallerGrant {
  // Credential name -> hosts it may go to; an empty list means any host.
  std::map<std::string, std::vector<core::capability::AllowedHost>, std::less<>> credentials;
  // Upper-case methods; empty means GET and HEAD only.
  std::set<std::string, std::less<>> methods;

  // Grants the credential (an existing entry keeps its hosts).
  CallerGrant credential(std::string_view name) &&;
  // Grants the credential towards these hosts (appended to its list).
  CallerGrant credential_for(std::string_view name, std::vector<core::capability::AllowedHost> hosts) &&;
  // Trimmed and ASCII upper-cased, added unchecked.
  CallerGrant method(std::string_view text) &&;

  bool permits_method(std::string_view method) const;
  CredentialPermit permits_credential(std::string_view name, std::string_view url) const;

  friend bool operator==(const CallerGrant&, const CallerGrant&) = default;
};

struct EgressGrants {
  std::optional<CallerGrant> default_grant;
  std::map<std::string, CallerGrant, std::less<>> callers;

  // A later grant for the same caller replaces the earlier one.
  EgressGrants grant(std::string_view caller, CallerGrant grant) &&;
  // The caller's own grant, else the default grant, else none.
  const CallerGrant* grant_of(std::string_view caller) const;
};

}  // namespace kelno::run::broker
