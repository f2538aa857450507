#pragma once
// The private-destination rule applied to the addresses a host name stands
// for, not only to its text: a public-looking name that resolves to a
// loopback or private address is private too. The exchange is then pinned
// to the addresses that were checked, so a second lookup cannot lead the
// connection elsewhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::run::egress {

struct AddressCheck {
  enum class Verdict : std::uint8_t { Public, Private, Unresolved };
  Verdict verdict = Verdict::Public;
  // For a host name: the host, the port and every address it resolved to,
  // as text. Empty for an address literal, which needs no pin.
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::string detail;  // Unresolved: why
};

// Private by text first (is_private_destination), then, for a host name,
// by each address the system resolver gives for it.
AddressCheck check_destination_addresses(std::string_view url);

}  // namespace kelno::run::egress
