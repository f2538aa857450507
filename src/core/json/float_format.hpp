#pragma once
// The three layouts of a 64-bit float. All start from the shortest decimal
// digits that read back to the same value.
#include <string>
#include <string_view>

namespace kelno::core {

// JSON layout: plain notation with a fractional part when the decimal
// exponent lies in [-5, 15] ("5.0", "0.00001", "1000000000000000.0"),
// otherwise "d.ddde±x" ("1e+16", "1.5e-7", "1e-6"); negative zero "-0.0";
// NaN and the infinities "null". Digests are taken over this form.
void append_json_float(std::string& out, double value);
std::string format_json_float(double value);

// Printed form: never an exponent, no fractional part when whole ("5",
// "0.25", 1e21 as 1 and 21 zeros, "-0"); "NaN", "inf", "-inf".
std::string format_float_plain(double value);

// Diagnostic form: always a fractional part in plain notation ("5.0"),
// exponent form without a plus sign when the magnitude is nonzero and below
// 1e-4 or at least 1e16 ("1e16", "1.5e-7"); "NaN", "inf", "-inf".
std::string format_float_debug(double value);

// Message form, where a message shows a found number ("floating point
// `1.5`"): the JSON layout's thresholds, but the exponent carries no plus sign
// ("1e16", "1e-6"), and "NaN", "inf", "-inf" for the non-finite values.
std::string format_float_message(double value);

}  // namespace kelno::core
