#pragma once
// The elements of a text holding one JSON array, cut apart without reading
// them, so that they can be read each on its own (on several threads).
#include <optional>
#include <string_view>
#include <vector>

namespace kelno::core {

// The text of each element of the array `text` holds, white space around
// it included, in order: the slices between the array's own brackets and
// commas. Nothing inside them is checked but the strings' and the
// brackets' extent, so each must still be read as one value with only
// white space around it. Nullopt where a slice-wise read might not match a
// read of the whole text: no array, an empty one, anything but white space
// after it, a string or bracket left open, or nesting within a byte of the
// reader's depth limit. Such a text is read whole instead, which then
// reports its defect exactly.
std::optional<std::vector<std::string_view>> array_element_spans(std::string_view text);

}  // namespace kelno::core
