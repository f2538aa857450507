/*
 * Turns the spellings of an IP address into numbers and classifies the numbers, so the
 * private-range tests never depend on how an address was written. IPv4 values hold the first octet
 * in the top eight bits; IPv6 values are sixteen bytes in network order. is_private_ipv6 unwraps
 * an IPv4 address carried inside an IPv6 one and hands it to is_private_ipv4, which keeps one set
 * of IPv4 ranges for both families.
 */
#include "run/egress/ip_literal.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelno::run::egress {
namespace {

// The prefix picks the base: "0x7f" and "0177" both give 127, and "08" fails because 8 is no octal
// digit. A lone "0" stays decimal. An empty part would read as 0, so the caller has to reject it
// first.
std::optional<std::uint64_t> read_part(std::string_view part) {
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, since value * base + digit would otherwise wrap round and a huge
    // number could pass as a small one.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::uint32_t> read_ipv4_literal(std::string_view host) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses "1..2" and also a trailing dot, which is why callers strip one dot beforehand.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!ascii_alnum(c)) return std::nullopt;
    auto value = read_part(part);
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto within = [](std::uint64_t v, std::uint64_t max) { return v <= max; };
  switch (parts.size()) {
    case 1:
      if (!within(parts[0], 0xFFFFFFFFu)) return std::nullopt;
      return static_cast<std::uint32_t>(parts[0]);
    case 2:
      if (!within(parts[0], 255) || !within(parts[1], 0xFFFFFF)) return std::nullopt;
      return static_cast<std::uint32_t>((parts[0] << 24) | parts[1]);
    case 3:
      if (!within(parts[0], 255) || !within(parts[1], 255) || !within(parts[2], 0xFFFF)) return std::nullopt;
      return static_cast<std::uint32_t>((parts[0] << 24) | (parts[1] << 16) | parts[2]);
    default:
      for (auto p : parts)
        if (!within(p, 255)) return std::nullopt;
      return static_cast<std::uint32_t>((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
  }
}

std::optional<std::array<std::uint8_t, 16>> read_ipv6_literal(std::string_view host) {
  if (host.empty() || host.size() > 64 || host.find('%') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> mapped_ipv4(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return std::nullopt;
  if (a[10] != 0xFF || a[11] != 0xFF) return std::nullopt;
  return (static_cast<std::uint32_t>(a[12]) << 24) | (static_cast<std::uint32_t>(a[13]) << 16) |
         (static_cast<std::uint32_t>(a[14]) << 8) | a[15];
}

bool is_private_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return a == 0 || in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) ||
         in(0xA9FE0000u, 16) || in(0x64400000u, 10);
}

namespace {

std::uint32_t low_ipv4(const std::array<std::uint8_t, 16>& a) {
  return (static_cast<std::uint32_t>(a[12]) << 24) | (static_cast<std::uint32_t>(a[13]) << 16) |
         (static_cast<std::uint32_t>(a[14]) << 8) | a[15];
}

bool all_zero(const std::array<std::uint8_t, 16>& a, int from, int to) {
  for (int i = from; i < to; ++i)
    if (a[i] != 0) return false;
  return true;
}

// The IPv4 address carried in the low 32 bits of an IPv4-compatible
// (::a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d) or NAT64 (64:ff9b::/96)
// address: each reaches that IPv4 address, so it is judged as that address.
std::optional<std::uint32_t> embedded_ipv4(const std::array<std::uint8_t, 16>& a) {
  if (all_zero(a, 0, 12)) return low_ipv4(a);
  if (all_zero(a, 0, 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) return low_ipv4(a);
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && all_zero(a, 4, 12)) return low_ipv4(a);
  return std::nullopt;
}

}  // namespace

bool is_private_ipv6(const std::array<std::uint8_t, 16>& a) {
  if (auto v4 = mapped_ipv4(a)) return is_private_ipv4(*v4);
  // Only a private result ends the check here. Returning a public one as well would let ::1
  // through before the test below.
  if (auto v4 = embedded_ipv4(a); v4 && is_private_ipv4(*v4)) return true;
  bool zero_head = true;
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) zero_head = false;
  if (zero_head && (a[15] == 0 || a[15] == 1)) return true;
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((a[0] & 0xFE) == 0xFC) return true;
  // Keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
  return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

}  // namespace kelno::run::egress
