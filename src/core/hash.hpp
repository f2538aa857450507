#pragma once
// The 32-byte content address of a grain or blob. Text form: 64 lower-case
// hex digits, which is how addresses cross every external boundary.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::core {

class Hash {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // A digest is an address by construction; nothing to check.
  explicit Hash(const Bytes& digest) : bytes_(digest) {}

  // Parses an address that came from outside. Upper and lower case digits
  // are accepted; nothing is trimmed.
  static Result<Hash> from_hex(std::string_view text);
  // Takes the first 32 bytes of a stored address; shorter input is refused.
  static Result<Hash> try_from_bytes(std::span<const std::uint8_t> bytes);
  static Result<Hash> try_from_bytes(std::string_view bytes);

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Bytes bytes_;
};

}  // namespace kelno::core

template <>
struct std::hash<kelno::core::Hash> {
  std::size_t operator()(const kelno::core::Hash& h) const noexcept {
    // The bytes are already uniformly distributed; fold them.
    std::size_t out = 0;
    for (std::size_t i = 0; i < 32; i += sizeof(std::size_t)) {
      std::size_t word = 0;
      for (std::size_t j = 0; j < sizeof(std::size_t); ++j) word = (word << 8) | h.bytes()[i + j];
      out ^= word + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
    }
    return out;
  }
};
