#pragma once
// Text quoted for messages: between double quotes, with `"` and `\` escaped,
// tab, carriage return, line feed and NUL as \t \r \n \0, and every other
// non-printable or combining character as \u{hex}. Used where a message shows
// a found text ("invalid type: string \"x\", ...") and by diagnostic forms.
#include <string>
#include <string_view>

namespace kelno::core {

std::string quote_debug(std::string_view text);
void append_quote_debug(std::string& out, std::string_view text);

}  // namespace kelno::core
