#pragma once
// The 9-byte record header. Layout (multi-byte integers big-endian):
//
//   offset size field           content
//   0      1    version         always 0x01
//   1      1    flags           bits 7-6 sensitivity 0-3; 0x20 derived source
//                               type; 0x10 embedding refs; 0x08 content refs;
//                               bits 2-0 never set by the writer
//   2      1    grain_type      wire code 1-13
//   3      2    ns_hash         first two SHA-256 bytes of the namespace, or 0
//   5      4    created_at_sec  whole seconds since the epoch, clamped
//   9      n    body            one MessagePack map
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/grain/grain_type.hpp"

namespace kelno::core {

inline constexpr std::uint8_t kFlagContentRefs = 0x08;
inline constexpr std::uint8_t kFlagEmbeddingRefs = 0x10;
inline constexpr std::uint8_t kFlagDerivedSource = 0x20;

struct MgHeader {
  std::uint8_t version = 1;
  // A header read from a record holds byte 1 whole; a created one holds only
  // the low flag bits, and the sensitivity joins them when packed.
  std::uint8_t flags = 0;
  std::uint8_t grain_type = 0;
  std::uint16_t ns_hash = 0;
  std::uint32_t created_at_sec = 0;

  // Never fails: times before the epoch give 0, times past 2^32 s give
  // 0xFFFFFFFF. An absent or empty namespace hashes to 0; the namespace is
  // hashed as held, not normalised.
  static MgHeader create(GrainType kind, std::optional<std::string_view> ns,
                         std::int64_t created_at_ms);

  // Bytes 0 to 8, with byte 1 = sensitivity << 6 | (flags & 0x3F).
  std::array<std::uint8_t, 9> pack(std::uint8_t sensitivity) const;
  // Reads bytes 0 to 8 unchecked; `bytes` holds at least 9.
  static MgHeader unpack(std::span<const std::uint8_t> bytes);

  friend bool operator==(const MgHeader&, const MgHeader&) = default;
};

// Sensitivity from the tags' prefixes (case-sensitive): "phi:" 3; else
// "pii:", "sec:" or "legal:" 2; else "reg:" 1; else 0.
std::uint8_t detect_sensitivity(std::span<const std::string> tags);

// The four source types that mark a derived grain, compared whole and exactly.
bool is_derived_source_type(std::string_view source_type);

}  // namespace kelno::core
