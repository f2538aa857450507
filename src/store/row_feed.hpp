#pragma once
// The rows of a `RowRun` read by SQLite as a table: an eponymous virtual
// table, `kelno_rows(?1)`, whose one argument is a run bound as a pointer.
// An insert of a whole run is then one statement,
//   INSERT INTO t(a, b) SELECT c0, c1 FROM kelno_rows(?1)
// that the engine runs row after row in the run's order, with no binding,
// stepping or resetting per row.
#include <optional>
#include <string>

#include "store/db.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelno::store::rowfeed {

// The most values a row of a run may have.
inline constexpr std::size_t kMaxWidth = 16;

// Registers the table on `db`; an SQLite result code.
int register_table(sqlite3* db);

// The statement that inserts a run of `head` and `row` (see `RowRun`), or
// none when the run cannot be read this way (too wide, or a head that does
// not end in "VALUES ").
std::optional<std::string> insert_sql(std::string_view head, std::string_view row, std::size_t width);

// Binds `run` as the statement's `?1`; the run must outlive the statement's
// steps.
int bind(sqlite3_stmt* stmt, const RowRun& run);

}  // namespace kelno::store::rowfeed
