#pragma once
// Source positions in CAL text: byte offsets into the NFC form of the text,
// a 1-based line and a 1-based column counted in bytes.
#include <cstdint>

namespace kelno::cal {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  friend bool operator==(const Span&, const Span&) = default;
};

// The span used where no token exists (end of input).
inline constexpr Span kDefaultSpan{0, 0, 1, 1};

}  // namespace kelno::cal
