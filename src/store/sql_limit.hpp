#pragma once
// A row count as the value bound to a LIMIT: counts past the signed 64-bit
// range mean "no limit" and bind as its largest value.
#include <cstdint>
#include <limits>

namespace kelno::store {

inline std::int64_t sql_limit(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return n > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
}

}  // namespace kelno::store
