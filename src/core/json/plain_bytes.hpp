#pragma once
// Word-at-a-time tests over JSON string bytes: most of a string is bytes
// that need neither escaping nor a second look, 8 at a time.
#include <cstdint>
#include <cstring>

namespace kelno::core {

// Whether none of the 8 bytes at `p` closes or escapes a JSON string or
// must be escaped in one: no '"', no '\\', none below 0x20. Each test is
// exact for the word as a whole (a borrow only follows a byte it already
// found), whatever the high bits.
inline bool json_plain8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  const auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return (below_space | zero(v ^ (kOnes * '"')) | zero(v ^ (kOnes * '\\'))) == 0;
}

// json_plain8, and every byte below 0x80.
inline bool json_plain8_ascii(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return (v & 0x8080808080808080ULL) == 0 && json_plain8(p);
}

}  // namespace kelno::core
