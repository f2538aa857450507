#pragma once
// What orders a memory's table rows as its calls wrote them, for the
// benches that copy those rows call by call (write_order in
// bench_common.py is the same for the Python ones).
#include <sqlite3.h>

#include <string>

namespace kelno::bench {

// The table's rowid, or for a table keyed without one (the latest-entity
// table) the seq of the grain each row names, which grows from call to
// call as rowids do.
inline std::string write_order(sqlite3* db, const std::string& schema, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  bool without_rowid = false;
  if (sqlite3_prepare_v2(db, "SELECT wr FROM pragma_table_list WHERE schema = ?1 AND name = ?2", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, schema.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
    without_rowid = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
  }
  sqlite3_finalize(st);
  return without_rowid ? "seq" : "rowid";
}

}  // namespace kelno::bench
