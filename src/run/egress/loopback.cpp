#include "run/egress/loopback.hpp"

#include "core/capability/declaration.hpp"
#include "run/egress/ip_literal.hpp"

namespace kelno::run::egress {

bool is_loopback_destination(std::string_view url) {
  auto parts = core::capability::split_url(url);
  if (!parts) return false;
  std::string_view host = parts->host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  auto v4_loopback = [](std::uint32_t a) { return (a >> 24) == 127; };
  if (auto v4 = read_ipv4_literal(host)) return v4_loopback(*v4);
  if (auto v6 = read_ipv6_literal(host)) {
    if (auto mapped = mapped_ipv4(*v6)) return v4_loopback(*mapped);
    for (int i = 0; i < 15; ++i)
      if ((*v6)[i] != 0) return false;
    return (*v6)[15] == 1;
  }
  return false;
}

bool secret_may_travel_to(std::string_view url) {
  auto parts = core::capability::split_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_destination(url));
}

}  // namespace kelno::run::egress
