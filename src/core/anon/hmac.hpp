#pragma once
// HMAC-SHA-256 (RFC 2104) over OpenSSL, for token identifiers and mapping ids.
#include <array>
#include <cstdint>
#include <string_view>

namespace kelno::core::anon {

using Mac256 = std::array<std::uint8_t, 32>;

// A key longer than the 64-byte block is hashed first, as the construction says.
Mac256 hmac_sha256(std::string_view key, std::string_view message);

// Overwrites secret bytes in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size);

}  // namespace kelno::core::anon
