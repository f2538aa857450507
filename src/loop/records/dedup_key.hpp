#pragma once
// The keys under which the loop recognises a finding it already made (and
// holds it back while the key cools down), and the fingerprint of authored
// content. Parts are joined by U+001F.
#include <string>
#include <string_view>

#include "loop/records/enums.hpp"

namespace kelno::loop {

// "cased" US lower(trim(a)) US trim(b) US kind-name, lower being the full
// Unicode lowercase of the whole text. The target `b` keeps its letter case:
// namespaces (and the names inside a target) are case-sensitive, so "Team"
// and "team" are two findings with two cooldowns.
std::string dedup_key(std::string_view a, std::string_view b, ActionKind kind);
// dedup_key(a, b, revert) US lower(trim(revert_of)).
std::string revert_dedup_key(std::string_view a, std::string_view b, std::string_view revert_of);
// dedup_key(a, b, kind) US content_fingerprint(content).
std::string authored_dedup_key(std::string_view a, std::string_view b, ActionKind kind, std::string_view content);

// Keys stored before targets kept their case have no "cased" part and a
// lowercased target (a capital sigma ending a word in its final form). This
// is a key of today's form in that former form, which is how a stored key
// of the same finding reads; empty for a key that is not of today's form.
// The leading part is what tells the two forms apart: without it the key of
// a lowercase target would equal the former key of its capitalised twin.
std::string former_dedup_key(std::string_view key);

// 16 lowercase hex digits: 64-bit FNV-1a of the text reduced to its
// alphanumeric words, each character lowercased on its own (so a capital
// sigma is always the medial form), joined by single blanks.
std::string content_fingerprint(std::string_view text);

// The full Unicode lowercase of a whole text.
std::string lowercase_text(std::string_view text);

}  // namespace kelno::loop
