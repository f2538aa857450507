#pragma once
// Plain multi-row inserts as binary COPY: which inserts qualify, the COPY
// statement that takes their rows, and their rows in COPY's binary format.
#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

// One column of a COPY row: the row's next placeholder, or a constant the
// row form spells (NULL, or an integer).
struct CopyField {
  bool placeholder = true;
  std::optional<std::int64_t> constant;
};

// The table and columns of a plain multi-row insert, one whose rows hold
// bare placeholders and constants only ("INSERT INTO t(a,b,c) VALUES
// (?1,?2,NULL),(?3,?4,NULL)"): its rows can go through COPY as they are,
// the constants filled in. OR ROLLBACK changes nothing here: a failing row
// ends the transaction on this server either way.
struct CopyTarget {
  std::string table;
  std::string columns;
  // Placeholders a row holds.
  std::size_t width = 0;
  // By column; empty when every column is a placeholder.
  std::vector<CopyField> fields;
};
std::optional<CopyTarget> copy_target(std::string_view sql);

// Whether rows of `a` and of `b` can go in one COPY: same table, columns
// and row form.
bool same_target(const CopyTarget& a, const CopyTarget& b);

// "COPY schema.table(columns) FROM STDIN (FORMAT binary)".
std::string copy_command(const PgLayout& layout, const CopyTarget& target);

// The constants of a COPY row form, encoded for their columns' types; none
// for NULL and for placeholders.
using CopyConstants = std::vector<std::optional<std::string>>;

// The insert of one row of every column as a placeholder, whose prepared
// form gives the columns' types.
std::string constants_statement(const PgLayout& layout, const CopyTarget& target);
// The integer constants of the target's row form, encoded for the types of
// their columns (constants_statement, prepared on `conn` unless cached).
core::Result<CopyConstants> encode_constants(PooledConn& conn, const PgLayout& layout, const CopyTarget& target);

// COPY's binary header, and its trailer after the last row.
void append_copy_header(std::string& out);
void append_copy_trailer(std::string& out);

// Appends the rows of one statement in COPY's binary row format, whose
// fields are the same bytes as binary parameters, each encoded straight
// into `out`; the constants of the row form fill the columns that hold no
// placeholder. A value that cannot be bound refuses the statement as
// encode_params would (the first such parameter, in parameter order), with
// part of its rows left in `out`.
core::Result<void> append_copy_rows(std::string& out, const Params& params, const std::vector<Oid>& types,
                                    const CopyTarget& target, const CopyConstants& constants);

// Ends the COPY in progress on `c`: with no `abandon` text, after its
// trailer was sent, so that the server stores its rows; with one, so that
// it stores none. Reads its answer and, with `then_commit`, that of the
// COMMIT that followed it in its query. The first failure, if any.
std::optional<core::KelnoError> end_copy(PGconn* c, const char* abandon, bool then_commit);

}  // namespace kelno::store::pg
