#pragma once
// The text forms that CAL diagnostics show for numbers and texts. They are
// part of user-visible messages, so each form is fixed here once.
#include <string>
#include <string_view>

namespace kelno::cal {

// Shortest decimal that reads back to the same value, never in exponent
// form, no fractional part when whole: 5 -> "5", 1e21 -> "1" + 21 zeros,
// -0.0 -> "-0", "inf", "-inf", "NaN".
std::string plain_number(double value);

// Debug form: shortest round-trip, always with a fraction or an exponent;
// exponent form (no '+', no leading zeros) when |v| >= 1e16 or 0 < |v| < 1e-4:
// "5.0", "1e16", "1.5e-7", "NaN", "inf".
std::string debug_number(double value);

// A text in double quotes with debug escapes: backslash before '"' and '\',
// \t \r \n \0, other non-printable characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// The number of Unicode scalar values of well-formed UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace kelno::cal
