#pragma once
// Markdown: one bullet item per grain, a kind-dependent headline and an
// italic note with confidence, date and supersession. Field texts are not
// escaped for Markdown.
#include <optional>
#include <string>

#include "cal/present/grain_view.hpp"

namespace kelno::cal {

// No trailing newline; the empty text when the fields are not an object.
std::string render_grain_markdown_at(const GrainView& view, std::optional<DisclosureLevel> disclosure);

}  // namespace kelno::cal
