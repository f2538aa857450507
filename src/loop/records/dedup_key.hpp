#pragma once
// The keys under which the loop recognises a finding it already made (and
// holds it back while the key cools down), and the fingerprint of authored
// content. Parts are joined by U+001F.
#include <string>
#include <string_view>

#include "loop/records/enums.hpp"

namespace kelno::loop {

// lower(trim(a)) US lower(trim(b)) US kind-name, lower being the full
// Unicode lowercase of the whole text (a capital sigma ending a word becomes
// the final form).
std::string dedup_key(std::string_view a, std::string_view b, ActionKind kind);
// dedup_key(a, b, revert) US lower(trim(revert_of)).
std::string revert_dedup_key(std::string_view a, std::string_view b, std::string_view revert_of);
// dedup_key(a, b, kind) US content_fingerprint(content).
std::string authored_dedup_key(std::string_view a, std::string_view b, ActionKind kind, std::string_view content);

// 16 lowercase hex digits: 64-bit FNV-1a of the text reduced to its
// alphanumeric words, each character lowercased on its own (so a capital
// sigma is always the medial form), joined by single blanks.
std::string content_fingerprint(std::string_view text);

// The full Unicode lowercase of a whole text.
std::string lowercase_text(std::string_view text);

}  // namespace kelno::loop
