#pragma once
// Unsigned decimal numbers read from configuration and protocol texts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelno::core {

// An optional single leading "+", then digits only; none on anything else,
// on an empty text and on a value past 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace kelno::core
