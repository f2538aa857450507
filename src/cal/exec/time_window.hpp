#pragma once
// The time window of a recall, from its text form ("X", "before X",
// "between X and Y") to inclusive millisecond bounds. A point X is epoch
// milliseconds, an ISO 8601 date or date-time (UTC unless an offset is
// given), "today", "yesterday", "N <unit>(s) ago" or "Nd"-style shorthand
// (s, m, h, d, w).
#include <cstdint>
#include <optional>
#include <string_view>

#include "cal/parser/parser.hpp"

namespace kelno::cal {

struct TimeBounds {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  friend bool operator==(const TimeBounds&, const TimeBounds&) = default;
};

// `now_ms` anchors the relative forms. A text that names no time is refused
// (CAL-E002) rather than ignored, so a window is never silently dropped.
CalResult<TimeBounds> parse_time_window(std::string_view text, std::int64_t now_ms);

}  // namespace kelno::cal
