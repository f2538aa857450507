#pragma once
// Small helpers shared by the grain and record tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::core::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : hex) {
    const int v = nibble(c);
    if (v < 0) continue;  // blanks between bytes are allowed
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// A record made of the given header bytes and body bytes.
inline std::vector<std::uint8_t> record(std::string_view header_hex, std::string_view body_hex) {
  std::vector<std::uint8_t> out = from_hex(header_hex);
  const std::vector<std::uint8_t> body = from_hex(body_hex);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline constexpr std::string_view kFactHeader = "01 00 01 00 00 00 00 00 00";

}  // namespace kelno::core::testing
