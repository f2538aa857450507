/*
 * Reads digits into a 64-bit value, testing for overflow before each step.
 */
#include "core/text/decimal.hpp"

#include <limits>

namespace kelno::core {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Multiplying first would wrap. At 1844674407370955161 a next digit of 5 still fits, 6 does
    // not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kelno::core
