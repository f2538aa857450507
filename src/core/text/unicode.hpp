#pragma once
// Unicode services over UTF-8 text, served by ICU: NFC normalisation of every
// stored string and of CAL text, and the White_Space property.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::core {

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// The NFC form of well-formed UTF-8 text. Already-normalised text (the
// common case) is returned without re-encoding. Ill-formed UTF-8 is refused
// with a Validation error.
Result<std::string> to_nfc(std::string_view text);

// True when `text` is already in NFC.
bool is_nfc(std::string_view text);

// The Unicode White_Space property of one code point.
bool is_white_space(char32_t code_point);

// An ASCII letter or digit, a character with the Alphabetic property, or a
// number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t code_point);

// Decodes the code point starting at `text[pos]`, advancing `pos`; returns
// U+FFFD and advances one byte on ill-formed input.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 bytes of a code point below U+110000 (one to four bytes;
// no check is made, so callers pass decoded or validated code points).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kelno::core
