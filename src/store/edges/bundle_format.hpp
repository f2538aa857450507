#pragma once
// The bundle file: a stretch of a memory's op log with the blob of every
// grain it names, and optionally the memory's replicated declarations.
// All integers little-endian; no header beyond the magic, no count, no
// padding, no trailer.
//
//   offset  size         field
//   0       4            magic "MGB1" (no meta) or "MGB2" (meta follows)
//   4       4            MGB2 only: byte length of the meta JSON (u32)
//   8       meta length  MGB2 only: JSON object {meta key: value text}
//   then, to the end of the file, records of:
//   +0      1            op: 1 add, 2 supersede, 3 tombstone
//   +1      8            the op-log entry's hybrid clock value (i64)
//   +9      32           the content address the entry names
//   +41     4            blob length (u32), 0 for none (always for op 3)
//   +45     blob length  the grain record whose SHA-256 is the address
//
// Only meta rows under the six replicated prefixes travel, their values
// normalised (compact sorted JSON without a top-level "last_run_at"; text
// that is not JSON as it stands).
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

inline constexpr std::string_view kBundleMagicPlain = "MGB1";
inline constexpr std::string_view kBundleMagicWithMeta = "MGB2";
inline constexpr std::size_t kBundleRecordHeader = 45;

struct BundleRecord {
  std::uint8_t op = 0;
  std::int64_t hlc = 0;
  core::Hash hash{core::Hash::Bytes{}};
  Bytes blob;  // empty when the record carries none
};

struct Bundle {
  std::map<std::string, std::string> meta;  // key order
  std::vector<BundleRecord> records;        // file order
};

// "qry:", "tpl:", "retention:", "retention_floor:", "anon:", "hold:".
std::span<const std::string_view> replicated_meta_prefixes();
bool is_replicated_meta_key(std::string_view key);
std::string normalise_meta_value(std::string_view value);

// The whole file. Meta pairs are written in key order.
Bytes encode_bundle(const std::map<std::string, std::string>& meta, std::span<const BundleRecord> records);

// Reads and checks the whole file before anything is applied: framing, the
// meta segment, every blob against its label, every op code and every blob
// as a grain record. The first problem refuses the whole bundle (FMT-E001,
// or the record decoder's error).
core::Result<Bundle> parse_bundle(std::span<const std::uint8_t> bytes);

}  // namespace kelno::store
