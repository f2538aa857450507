#pragma once
// Short human texts for relations and epoch times, used by the template
// filters `humanize` and `relative`.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelno::cal {

namespace humanize {
// "just now", "5m ago", "3h ago", "2d ago", "~1w ago", else the date of t;
// "unknown" for t = 0 and "in the future" when now < t. Whole seconds.
std::string humanize_time(std::int64_t t, std::int64_t now);
}  // namespace humanize

// Drops everything up to the first ':' and turns '_' into spaces:
// "mg:handed_off_to" -> "handed off to".
std::string humanize_relation(std::string_view text);

// "YYYY-MM-DD" in UTC, the year padded to at least four digits.
std::string epoch_to_date_string(std::int64_t secs);

}  // namespace kelno::cal
