#pragma once
// Several queued jobs of one transaction's bulk statements, sent as one.
//
// The rows of a large write arrive a slice at a time, each slice a job
// holding a few rows for each of several tables. Sent job by job, every
// table gets one COPY per slice, and a COPY started costs the server more
// than the rows it carries once the slices are small. Merged, the jobs that
// waited while the last one was sent become one, with each table's
// statements brought together: one COPY per table for all of them.
//
// Statements move only past statements of other tables, and only where
// every statement in between writes a single table and reads none (inserts
// of value rows, deletes by key): there the tables' end states do not
// depend on the order across tables, and each table still gets its
// statements in their order. Any other statement stays where it is, and
// nothing moves across it.
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/bulk_write.hpp"

namespace kelno::store::pg {

// The one table `sql` writes when it writes that table alone from its own
// parameters and reads no table: "INSERT [OR …] INTO t(…) VALUES (…)" or a
// delete by key equality. Empty otherwise.
std::string sole_table(std::string_view sql);

// The jobs' statements in order, each table's brought together within
// every stretch of statements that name a sole table (BulkStatement::table).
std::vector<BulkStatement> merge_jobs(std::vector<std::vector<BulkStatement>> jobs);

}  // namespace kelno::store::pg
