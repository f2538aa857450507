#pragma once
// The value actions that cannot be undone: masking, generalizing a date or
// year, and the redaction and generalization markers.
#include <string>
#include <string_view>

#include "core/anon/action.hpp"

namespace kelno::core::anon {

// In each run of letters and digits the first character stays and every
// further one becomes "*"; other characters stay and end the run.
std::string mask_value(std::string_view value);

// The value coarsened to the bucket ("1987-05", "1987", "1980s"), or
// "[GENERALIZED:<CATEGORY>]" when it cannot be read as a date or year.
std::string generalize_value(GeneralizeBucket bucket, std::string_view category, std::string_view value);

// "[REDACTED:<CATEGORY>]".
std::string redaction_marker(std::string_view category);

}  // namespace kelno::core::anon
