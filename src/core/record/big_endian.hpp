#pragma once
// The unsigned big-endian integers of the grain record's framing, shared by
// the full decode and the field scan.
#include <cstdint>

namespace kelno::core {

// The `bytes` bytes at `p` (at most 8) as one unsigned integer, most
// significant byte first.
inline std::uint64_t load_big_endian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace kelno::core
