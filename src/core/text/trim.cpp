#include "core/text/trim.hpp"

#include "core/text/unicode.hpp"

namespace kelno::core {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const auto c = decode_utf8(text, probe);
    // Stray continuation bytes after the character stepped back to are no
    // part of it: the text then ends in an ill-formed byte, not white space.
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_white_space(decode_utf8(text, pos))) return false;
  }
  return true;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace kelno::core
