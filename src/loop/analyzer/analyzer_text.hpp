#pragma once
// Text services the analyzers share, so that every finding normalizes,
// measures and quotes text one way: Unicode White_Space trimming, the full
// Unicode lowercase mapping (ICU, locale-independent), lengths in scalar
// values, and CAL string literals for values taken from memory text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelno::loop {

// The full Unicode lowercase mapping of UTF-8 text (one character may map
// to several); ill-formed bytes become U+FFFD.
std::string to_lower_unicode(std::string_view text);

// Trimmed at both ends by White_Space, then lowercased.
std::string normalize_text(std::string_view text);

// The number of Unicode scalar values (an ill-formed byte counts as one).
std::size_t scalar_length(std::string_view text);

// Letters and digits: ASCII letters and digits, the Alphabetic property and
// the numeric categories Nd, Nl and No.
bool is_word_char(char32_t code_point);

// A CAL string literal: the text between double quotes with `\` and `"`
// escaped and nothing else changed. Metric queries built from memory text
// quote every value this way, so no stored text can change what they ask.
std::string cal_string_literal(std::string_view text);

}  // namespace kelno::loop
