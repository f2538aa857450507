/*
 * Byte-level UTF-8 helpers that tell lead bytes from continuation bytes by their top two bits and
 * leave full decoding to decode_utf8.
 */
#include "core/anon/anon_text.hpp"

#include "core/text/unicode.hpp"

namespace kelno::core::anon {

char32_t code_point_before(std::string_view text, std::size_t pos) {
  // Steps back from the last byte to the lead byte: for "é" (C3 A9) and pos 2, start goes from 1
  // to 0. A pos of 0 would wrap around.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_utf8(text, start);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string category_upper(std::string_view category) {
  std::string out;
  out.reserve(category.size());
  std::size_t pos = 0;
  while (pos < category.size()) {
    const unsigned char c = static_cast<unsigned char>(category[pos]);
    if (c < 0x80) {
      ++pos;
      if (c >= 'a' && c <= 'z') {
        out.push_back(static_cast<char>(c - 'a' + 'A'));
      } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('_');
      }
    } else {
      // Moves pos past the whole code point, so "é" adds one underscore, not two.
      decode_utf8(category, pos);
      out.push_back('_');
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelno::core::anon
