#pragma once
// A grain's stored form: the record bytes and their content address.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/hash.hpp"

namespace kelno::core {

struct GrainRecord {
  std::vector<std::uint8_t> bytes;  // 9-byte header followed by the MessagePack body
  Hash hash;                        // SHA-256 of all of `bytes`

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Records of at most this many bytes are written and read.
inline constexpr std::size_t kMaxRecordBytes = 16777216;
inline constexpr std::size_t kHeaderBytes = 9;

}  // namespace kelno::core
