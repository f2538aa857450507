#pragma once
// ISO-8601 dates and timestamps to epoch milliseconds (UTC). White space
// around the text is ignored. YYYY-MM-DD alone (the year may also be a sign
// and three digits) is midnight UTC; a date followed by anything but "T" or
// a blank is still that date. After "T" or a blank must come hh:mm:ss, then
// optionally "." and a fraction (its first three digits are milliseconds),
// then optionally "Z"/"z" or an offset +hh, +hhmm or +hh:mm (also "-"),
// which is subtracted to give UTC. Anything else: none.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelno::core {

std::optional<std::int64_t> iso8601_to_ms(std::string_view text);

}  // namespace kelno::core
