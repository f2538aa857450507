#pragma once
// Character-level helpers shared by the detectors, the scanner and the
// anonymizer. Every offset is a byte offset into UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelno::core::anon {

// The code point that ends just before `pos` (pos > 0).
char32_t code_point_before(std::string_view text, std::size_t pos);

// True when `pos` is 0, the length, or not on a UTF-8 continuation byte.
bool is_char_boundary(std::string_view text, std::size_t pos);

// Every ASCII letter upper-cased, ASCII digits kept, every other character
// (one per code point) turned into "_".
std::string category_upper(std::string_view category);

// ASCII A..Z lower-cased; everything else unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace kelno::core::anon
