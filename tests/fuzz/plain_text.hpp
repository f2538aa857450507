#pragma once
// Plain text rules for the targets' oracles, written out here rather than
// taken from the engine: Unicode White_Space trimming of UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelno::fuzz {

// The White_Space characters of Unicode, as UTF-8 byte sequences.
inline constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

inline std::size_t white_prefix(std::string_view text) {
  for (const auto w : kWhiteSpace)
    if (text.starts_with(w)) return w.size();
  return 0;
}

inline std::size_t white_suffix(std::string_view text) {
  for (const auto w : kWhiteSpace)
    if (text.ends_with(w)) return w.size();
  return 0;
}

inline std::string_view plain_trim(std::string_view text) {
  while (const std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (const std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kelno::fuzz
