#pragma once
// The one-line text of a grain: its triple when it has one, else its
// content, else a short per-kind line, else its kind and a hash prefix.
// Values are copied unchanged: no escaping, no shortening.
#include <cstdint>
#include <optional>
#include <string>

#include "cal/present/grain_view.hpp"

namespace kelno::cal {

// "[n] " prefix when an ordinal is given; the empty text when the fields
// are not an object.
std::string render_grain_text_line(const GrainView& view, std::optional<std::uint64_t> ordinal);

}  // namespace kelno::cal
