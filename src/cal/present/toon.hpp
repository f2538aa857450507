#pragma once
// TOON: one compact table per grain kind, for a model to read with few
// tokens. Tables come in byte order of the kind name; rows keep input order.
//   facts[2]{subject,content,confidence}:
//   alice,likes tea,0.9
//   bob,likes coffee,
#include <span>
#include <string>
#include <string_view>

#include "cal/present/grain_view.hpp"

namespace kelno::cal {

std::string render_toon(std::span<const GrainView> views);
std::string toon_row(const GrainView& view);
// Quotes a cell a reader could misread (empty, padded, true/false/null,
// structural characters, a leading '-').
std::string toon_escape(std::string_view text);
// Shortest round-trip decimal, never an exponent, no point when whole;
// "null" for NaN and the infinities.
std::string toon_canonicalize(double value);

}  // namespace kelno::cal
