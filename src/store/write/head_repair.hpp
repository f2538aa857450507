#pragma once
// The head and latest-entity rows of one (namespace, subject, relation) key
// after a grain of that key stops being a head (superseded or erased): its
// rows go, and the best remaining head, newest first, becomes the key's
// latest entity. Runs inside the caller's open transaction.
#include <cstdint>
#include <string_view>

#include "store/db.hpp"

namespace kelno::store {

inline constexpr std::string_view kUpsertLatestSql =
    "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)";

// The best remaining head of the key, newest first (larger address on a
// tie), becomes its latest entity; nothing when no head remains.
Result<void> recompute_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p);

Result<void> repair_head_key(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t removed_seq);

}  // namespace kelno::store
