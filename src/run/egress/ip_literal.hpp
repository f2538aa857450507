#pragma once
// Address literals as a URL host may spell them, read without any name
// lookup. IPv4 is read the lenient way resolvers and browsers accept: one to
// four dot-separated parts, each decimal, octal (leading 0) or hexadecimal
// (leading 0x), so 2130706433, 0x7f.1, 0177.0.0.1 and 127.1 all name
// 127.0.0.1. A check that read only the dotted quad could be walked around
// with any of those spellings.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelno::run::egress {

// The address as a 32-bit number, or none when the text is not such a
// literal.
std::optional<std::uint32_t> read_ipv4_literal(std::string_view host);

// An IPv6 literal without brackets (compressed "::" and a dotted IPv4 tail
// allowed, no zone identifier), or none.
std::optional<std::array<std::uint8_t, 16>> read_ipv6_literal(std::string_view host);

// The last 32 bits of an IPv4-mapped address (::ffff:a.b.c.d), or none.
std::optional<std::uint32_t> mapped_ipv4(const std::array<std::uint8_t, 16>& address);

// Loopback, private, link-local, shared-address or the unspecified address.
bool is_private_ipv4(std::uint32_t address);
bool is_private_ipv6(const std::array<std::uint8_t, 16>& address);

}  // namespace kelno::run::egress
