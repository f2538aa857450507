#pragma once
// The latest-entity table of an older file rebuilt without a rowid, keyed
// by (ns, s, p) alone, at the file's first read-write open.
#include "store/db.hpp"

namespace kelno::store {

// Rebuilds the table when it still has a rowid; does nothing otherwise.
// One transaction: a crash at any step leaves either the old table or the
// new one, whole, and the next read-write open tries again. Call outside a
// transaction.
Result<void> rebuild_latest_table_without_rowid(Db& db);

}  // namespace kelno::store
