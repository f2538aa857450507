#pragma once
// Small figures several analyzers derive the same way: a share written as a
// whole percent, a count read from a grain field, and comparisons of the
// view's unsigned counters against signed parameters.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::loop {

// `ratio` × 100 rounded half away from zero, saturating at the signed 64-bit
// range; a value that is not a number gives 0.
inline std::int64_t rounded_percent(double ratio) {
  const double scaled = std::round(ratio * 100.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// The field as a signed 64-bit integer when it is a JSON integer that fits;
// 0 for a float, a larger unsigned integer, any other value or absence.
inline std::int64_t int_field(const core::Json& fields, std::string_view key) {
  if (!fields.is_object()) return 0;
  const auto it = fields.find(key);
  if (it == fields.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                      : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// An unsigned counter compared with a signed bound, as signed numbers.
inline bool counter_below(std::uint64_t counter, std::int64_t bound) {
  return bound > 0 && counter < static_cast<std::uint64_t>(bound);
}
inline bool counter_above(std::uint64_t counter, std::int64_t bound) {
  return bound < 0 || counter > static_cast<std::uint64_t>(bound);
}

}  // namespace kelno::loop
