#pragma once
// Figures the analyzers put into summaries and messages: rounding half
// away from zero (never to even), whole days of an age, and bounds printed
// without a needless fraction.
#include <cstdint>
#include <string>

namespace kelno::loop {

inline constexpr std::int64_t kDayMs = 86'400'000;

// `value` rounded to `decimals` places, halves away from zero: the value
// times 10^decimals rounded, divided back. Non-finite values pass through.
double round_half_away(double value, int decimals);

// Whole days in `age_ms`, truncated toward zero.
constexpr std::int64_t whole_days(std::int64_t age_ms) { return age_ms / kDayMs; }

// A float as messages show bounds: shortest round-trip digits, no exponent,
// no fraction when whole (1.0 as 1, 0.5 as 0.5).
std::string format_bound(double value);

}  // namespace kelno::loop
