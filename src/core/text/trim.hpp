#pragma once
// White-space trimming of UTF-8 text by the Unicode White_Space property
// (not just ASCII blanks), so a no-break or ideographic space at either end
// of a name or a value is trimmed like an ordinary one.
#include <optional>
#include <string>
#include <string_view>

namespace kelno::core {

// The text without White_Space characters at either end; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// True when every character of `text` is White_Space (the empty text
// included). An ill-formed byte counts as a character that is not.
bool is_blank(std::string_view text);

// The trimmed text, or none when there is no text or it is blank: an
// optional setting given as white space is not given.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

}  // namespace kelno::core
