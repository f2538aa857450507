#pragma once
// Loopback past the host's proxy. A child inherits HTTP_PROXY and its kin
// from the host under a deny-list policy, and an ordinary HTTP client in it
// (Python's urllib, requests, curl) would send a request for a loopback URL
// it was handed (the egress broker, with its caller token) to that proxy.
// Whenever the child's environment names a proxy, both spellings of the
// bypass list name 127.0.0.1, localhost and ::1, after whatever either
// already held.
#include <string>
#include <vector>

namespace kelno::core::proc {

// `vars` holds "NAME=value" entries, one per name.
void bypass_proxies_for_loopback(std::vector<std::string>& vars);

}  // namespace kelno::core::proc
