#pragma once
// SipHash-1-3 with both keys zero, and the subject the loop gives each of
// its record facts: "w" and the 16 lowercase hex digits of the hash of the
// record's JSON text followed by one byte 0xFF. The subject must stay the
// same across versions: equal records get equal subjects (and, at equal
// creation times, equal addresses).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelno::loop_adapter {

std::uint64_t siphash13_zero_keys(std::span<const std::uint8_t> bytes);
std::string unique_subject(std::string_view text);

}  // namespace kelno::loop_adapter
