/*
 * Shifts six bits per character into an accumulator and takes a byte out whenever eight are
 * pending; one bad character discards the whole result.
 */
#include "core/text/b64.hpp"

#include <cstdint>

#include "core/text/trim.hpp"

namespace kelno::core {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> b64_decode(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : s) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // No more than 12 bits are pending after this step, so those pushed off the top of the 32-bit
    // word have already been written out.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  return out;
}

}  // namespace kelno::core
