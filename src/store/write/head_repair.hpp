#pragma once
// The head and latest-entity rows of one (namespace, subject, relation) key
// after a grain of that key stops being a head (superseded or erased): its
// rows go, and the best remaining head, newest first, becomes the key's
// latest entity. Runs inside the caller's open transaction.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace kelno::store {

inline constexpr std::string_view kUpsertLatestSql =
    "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)";

// Makes grain `seq` the key's latest entity unless the current latest is
// newer: greater created_at, or equal with a bytewise greater hash. Used
// where grains arrive out of order (replication), so that an older version
// never displaces a newer latest value.
Result<void> raise_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t o, std::int64_t seq,
                          std::span<const std::uint8_t> hash, std::int64_t created_at);
// The best remaining head of the key, newest first (larger address on a
// tie), becomes its latest entity; nothing when no head remains.
Result<void> recompute_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p);

Result<void> repair_head_key(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t removed_seq);

// repair_head_key as statements that read no answer, appended to `out`,
// for a caller that sends them with others at once: the best remaining
// head is chosen by the server in the upsert itself.
void append_head_key_repair(std::vector<HotStatement>& out, std::int64_t ns, std::int64_t s, std::int64_t p,
                            std::int64_t removed_seq);

}  // namespace kelno::store
