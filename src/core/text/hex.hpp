#pragma once
// Hexadecimal text of bytes: writing (lower case) and reading (either case).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::core {

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);

// Lower-case hexadecimal digits of the bytes.
std::string lower_hex(std::span<const std::uint8_t> bytes);
void append_lower_hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string lower_hex(std::string_view bytes);

// The bytes of a hexadecimal text of either case. The message names the
// first character that is not a digit ("Invalid character 'x' at position
// 3"), and only then an odd length ("Odd number of digits").
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace kelno::core
