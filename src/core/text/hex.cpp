/*
 * Converts between bytes and hexadecimal digits, two digits to a byte with the high half first.
 * Writing goes through one appending routine; reading checks the whole text before it converts any
 * of it.
 */
#include "core/text/hex.hpp"

namespace kelno::core {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_lower_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grown once, then filled through a raw pointer; what `out` already held stays in front.
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_lower_hex(out, bytes);
  return out;
}

std::string lower_hex(std::string_view bytes) {
  return lower_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  // Runs to the end before the length test, so "abz" reports 'z' at position 2, not an odd length.
  // The conversion below can then ignore -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      return std::unexpected("Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) * 16 + hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace kelno::core
