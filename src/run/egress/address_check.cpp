/*
 * Judges a URL's host by its text first and then, for a name, by the addresses getaddrinfo
 * returns. One private address among them makes the whole URL private; otherwise the distinct
 * addresses go back with host and port. A literal returns as Public with those fields empty,
 * because its text has already been judged.
 */
#include "run/egress/address_check.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/capability/declaration.hpp"
#include "run/egress/egress_policy.hpp"
#include "run/egress/ip_literal.hpp"

namespace kelno::run::egress {

AddressCheck check_destination_addresses(std::string_view url) {
  AddressCheck out;
  if (is_private_destination(url)) {
    out.verdict = AddressCheck::Verdict::Private;
    return out;
  }
  auto parts = core::capability::split_url(url);
  if (!parts) return out;  // unreachable: an unsplittable URL counts as private
  std::string_view host = parts->host;
  // Strips the dot and brackets just as is_private_destination does, so both functions agree on
  // which hosts are literals.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (read_ipv4_literal(bare) || read_ipv6_literal(bare)) return out;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(parts->host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    out.verdict = AddressCheck::Verdict::Unresolved;
    out.detail = "Could not resolve host: " + name + " (" + ::gai_strerror(rc) + ")";
    return out;
  }
  out.host = name;
  out.port = parts->port;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    bool is_private = false;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      is_private = is_private_ipv4(ntohl(sin->sin_addr.s_addr));
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      is_private = is_private_ipv6(bytes);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (is_private) {
      ::freeaddrinfo(found);
      out.verdict = AddressCheck::Verdict::Private;
      // Host and port stay filled in on this path, so read the verdict before them.
      out.addresses.clear();
      return out;
    }
    std::string t(text);
    bool seen = false;
    for (const auto& x : out.addresses) seen = seen || x == t;
    if (!seen) out.addresses.push_back(std::move(t));
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace kelno::run::egress
