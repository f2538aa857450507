#pragma once
// Point reads of stored grains: by address, the stored bytes by address or
// sequence number, the current head of a (namespace, subject, relation), its
// competing heads, the live end of a supersession chain and the head that
// holds a given object.
//
// `get` and `latest` hand grains to callers outside the store and pass them
// through the egress step; `get_stored`, `latest_stored`, `blob_by_hash` and
// `grain_by_seq` are raw reads for the store's own consumers (a read that is
// edited and written back must see the stored values, never tokens).
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// Walks of supersession links stop after this many steps.
inline constexpr int kMaxChainSteps = 64;

Result<core::DeserializedGrain> get_stored(Kelno& store, const core::Hash& hash);
Result<core::DeserializedGrain> get(Kelno& store, const core::Hash& hash);
Result<std::optional<core::DeserializedGrain>> latest_stored(Kelno& store, std::string_view ns,
                                                             std::string_view subject,
                                                             std::string_view relation);
Result<std::optional<core::DeserializedGrain>> latest(Kelno& store, std::string_view ns,
                                                      std::string_view subject,
                                                      std::string_view relation);
// What latest hands out, in the cheaper of two forms: the head's stored
// record when the egress step would leave its grain as decoded (no policy
// engaged anywhere), else the grain decoded and passed through egress.
// Decoding the record gives exactly latest's grain or error.
struct StoredRecord {
  core::Hash address;  // the row's address
  Bytes bytes;
};
using HeadRecord = std::variant<StoredRecord, core::DeserializedGrain>;
Result<std::optional<HeadRecord>> latest_record(Kelno& store, std::string_view ns, std::string_view subject,
                                                std::string_view relation);
// (address, created_at), newest first, larger address first on equal times.
Result<std::vector<std::pair<core::Hash, std::int64_t>>> heads(Kelno& store, std::string_view ns,
                                                               std::string_view subject,
                                                               std::string_view relation);
Result<core::Hash> current_head(Kelno& store, const core::Hash& hash);

// A stored record is trusted only when its bytes hash to its row's address:
// reads refuse one that does not (STO-E001 naming the address, the record
// verify() counts as a hash mismatch) instead of handing altered content
// out under an address it does not have.
core::KelnoError altered_record(std::string_view row_address_hex, const core::Hash& computed);
Result<core::DeserializedGrain> decode_stored(std::span<const std::uint8_t> record, const core::Hash& row_address);
// The address as the row's hash column holds it.
Result<core::DeserializedGrain> decode_stored(std::span<const std::uint8_t> record,
                                              std::span<const std::uint8_t> row_address);
// As decode_stored, and a record too damaged to decode is refused the same
// way, naming its address, rather than with the decoder's error alone, which
// would not say which of the records read was damaged.
Result<core::DeserializedGrain> decode_row(std::span<const std::uint8_t> record,
                                           std::span<const std::uint8_t> row_address);

Result<bool> has_grain(Db& db, const core::Hash& hash);
// The stored bytes as they are (erasure reads a damaged record too).
Result<std::optional<Bytes>> blob_by_hash(Db& db, const core::Hash& hash);
// The stored bytes, refused when they do not hash to `hash`.
Result<std::optional<Bytes>> checked_blob_by_hash(Db& db, const core::Hash& hash);
// The record of `seq` and its row's address column, as stored: unchecked.
struct RowRecord {
  Bytes blob;
  Bytes hash;
};
Result<std::optional<RowRecord>> record_by_seq(Db& db, std::int64_t seq);
// The record of `seq`, decoded and checked against its row's address.
Result<std::optional<core::DeserializedGrain>> grain_by_seq(Db& db, std::int64_t seq);
Result<std::optional<core::Hash>> head_hash_for_object(Db& db, std::int64_t ns, std::int64_t s,
                                                       std::int64_t p, std::int64_t o);

// The bytes as a blob parameter.
SqlValue hash_param(const core::Hash& hash);

}  // namespace kelno::store
