#pragma once
// SML: one XML-like element per grain. The tag names the kind, attributes
// carry confidence, date and per-kind facts, the body is the main text,
// clipped by the disclosure level. Exactly the five XML special characters
// are escaped; "literal" items are written raw.
#include <optional>
#include <string>
#include <string_view>

#include "cal/present/grain_view.hpp"

namespace kelno::cal {

// "&" first, then < > " ' — so produced entities are never escaped again.
std::string sml_escape(std::string_view text);

// The longest prefix of at most limit - 3 bytes ending on a character
// boundary when the text is longer than `limit`; the text itself otherwise.
std::string_view clip_to_limit(std::string_view text, std::size_t limit);

std::string render_grain_sml_at(const GrainView& view, std::optional<DisclosureLevel> level);

}  // namespace kelno::cal
