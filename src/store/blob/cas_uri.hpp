#pragma once
// CAS URIs: "cas://sha256:" followed by the 64 hexadecimal digits of the
// SHA-256 of a blob's bytes, 77 characters in all. The store writes the
// digits in lower case; digits of either case are read and folded, so one
// blob has exactly one address on disk.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

inline constexpr std::string_view kCasPrefix = "cas://sha256:";

// The URI's 64 digits in lower case. VAL-E001 "not a cas uri: {}" without
// the prefix, "malformed cas uri: {}" when the rest is not 64 digits.
core::Result<std::string> cas_hex(std::string_view uri);

// "cas://sha256:" + the lower-case digits of the bytes' SHA-256, and those
// digits alone.
std::string cas_digest_hex(std::span<const std::uint8_t> bytes);
std::string cas_uri_of_hex(std::string_view hex);

// The well-formed blob addresses a grain refers to through `content_refs`
// (each element's "uri", else "u"), then through a "content_refs" (or
// compacted "cr") list in its common context, where earlier builds kept a host's references; in
// order, duplicates kept, lower case.
// Anything malformed is skipped: only these digits ever become paths.
std::vector<std::string> cas_hexes(const core::DeserializedGrain& grain);

}  // namespace kelno::store
