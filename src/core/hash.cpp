/*
 * Makes 32-byte hashes from hex text or raw bytes and turns them back into hex. Both ways in
 * return a format error instead of a partial hash, so a Hash built here always has all its bytes
 * set from the input. from_hex names the first offending byte in its message, using quote_byte to
 * keep that message readable.
 */
#include "core/hash.hpp"

#include <cstdio>

#include "core/text/hex.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {


// One byte taken as the character U+00XX, written in single quotes with the
// escapes hosts know from character literals: '\t', '\'', '\u{7f}', 'Ã'.
std::string quote_byte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      // Control characters and the soft hyphen are not printable.
      if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        out += buf;
      } else {
        // Bytes from 0xA0 up, except 0xAD, become two UTF-8 bytes, so a stray input byte can't
        // make the message invalid UTF-8.
        append_utf8(out, b);
      }
  }
  out += "'";
  return out;
}

}  // namespace

Result<Hash> Hash::from_hex(std::string_view text) {
  // The length check comes first, before any character is looked at.
  if (text.size() % 2 != 0) {
    return std::unexpected(KelnoError::format("invalid hex hash: Odd number of digits"));
  }
  // Positions are byte offsets from 0. For the text "é", bytes C3 A9, the report is 'Ã' at
  // position 0.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (hex_digit_value(static_cast<char>(c)) < 0) {
      return std::unexpected(KelnoError::format("invalid hex hash: Invalid character " +
                                                quote_byte(c) + " at position " +
                                                std::to_string(i)));
    }
  }
  // Reached only with an even number of valid digits, so the halved size is exact: 62 digits
  // report 31 bytes, empty text 0.
  if (text.size() != 64) {
    return std::unexpected(
        KelnoError::format("hash must be 32 bytes, got " + std::to_string(text.size() / 2)));
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return Hash(bytes);
}

Result<Hash> Hash::try_from_bytes(std::span<const std::uint8_t> bytes) {
  // Only short input fails; from longer input the first 32 bytes are taken and the rest is
  // ignored.
  if (bytes.size() < 32) {
    return std::unexpected(
        KelnoError::format("hash requires 32 bytes, got " + std::to_string(bytes.size())));
  }
  Bytes out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = bytes[i];
  return Hash(out);
}

Result<Hash> Hash::try_from_bytes(std::string_view bytes) {
  return try_from_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Hash::to_hex() const { return lower_hex(std::span<const std::uint8_t>(bytes_)); }

}  // namespace kelno::core
