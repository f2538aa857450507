#pragma once
// Reading placeholder-token templates such as "[{CATEGORY}_{ID}]".
// "{CATEGORY}" stands for an upper-case ASCII letter followed by upper-case
// letters, digits and underscores; "{ID}" for one or more ASCII letters and
// digits; every other character of the template matches itself.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kelno::core::anon {

// Every non-overlapping token-shaped string of `text`, left to right,
// duplicates collapsed. Empty when the template does not compile.
std::set<std::string> template_shaped_tokens(std::string_view text, std::string_view template_text);

// The texts matched by the first and the second placeholder of the template
// (in template order) when the whole token matches it.
std::optional<std::pair<std::string, std::string>> parse_token_parts(std::string_view template_text,
                                                                     std::string_view token);

// The template filled in: every "{CATEGORY}" replaced by `category_upper`,
// then every "{ID}" by `id`.
std::string fill_template(std::string_view template_text, std::string_view category_upper, std::string_view id);

}  // namespace kelno::core::anon
