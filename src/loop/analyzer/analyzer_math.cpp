/*
 * Rounds and prints figures for messages: with two decimals, 0.125 scales to 12.5, rounds to 13
 * and comes back as 0.13.
 */
#include "loop/analyzer/analyzer_math.hpp"

#include <cmath>

#include "core/json/float_format.hpp"

namespace kelno::loop {

double round_half_away(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, decimals);
  // std::round rounds halves away from zero.
  return std::round(value * scale) / scale;
}

std::string format_bound(double value) { return core::format_float_plain(value); }

}  // namespace kelno::loop
