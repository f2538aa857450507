#include "store/latest_table.hpp"

#include "store/ddl.hpp"

namespace kelno::store {

namespace {

// The old table steps aside under a name of its own, so that the new one is
// made by the schema's own statement.
constexpr std::string_view kSetOldAside = "ALTER TABLE entity_latest RENAME TO entity_latest_with_rowid";
// In key order, so that the new table is filled by appends. A row whose key
// holds a null was never found by any read (they all match the key by
// equality), and the new table, whose key columns may not be null, refuses
// it: it is left behind.
constexpr std::string_view kCopyRows =
    "INSERT INTO entity_latest(ns,s,p,o,seq,hash) SELECT ns,s,p,o,seq,hash FROM entity_latest_with_rowid "
    "WHERE ns IS NOT NULL AND s IS NOT NULL AND p IS NOT NULL ORDER BY ns,s,p";
constexpr std::string_view kDropOld = "DROP TABLE entity_latest_with_rowid";

Result<void> rebuild(Db& db) {
  KELNO_TRY_VOID(db.execute(kSetOldAside, {}));
  KELNO_TRY_VOID(db.execute(kStoreDdl[kLatestTableAt], {}));
  KELNO_TRY_VOID(db.execute(kCopyRows, {}));
  KELNO_TRY_VOID(db.execute(kDropOld, {}));
  return {};
}

}  // namespace

Result<void> rebuild_latest_table_without_rowid(Db& db) {
  KELNO_TRY(auto rowid_index, db.query(kLatestTableHasRowid, {}));
  if (rowid_index.empty()) return {};
  KELNO_TRY_VOID(db.begin());
  if (auto built = rebuild(db); !built) {
    (void)db.rollback();
    return built;
  }
  return db.commit();
}

}  // namespace kelno::store
