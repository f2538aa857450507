#pragma once
// The insert of prepared grains in two parts, for a memory that several
// processes write at once (see shared_batch_write.hpp):
//   own rows     the rows keyed by the grain's own seq, which no other
//                writer's grain can meet: postings and document length,
//                triples, reverse triples, thread, run, corpus and
//                provenance rows, embeddings;
//   shared rows  the namespace registry and the op log: rows whose order
//                is the commit order, written under the counter locks.
// With the grain rows (SharedSchemaDb::insert_new_grains, or
// insert_grain_rows_only) and the heads and latest entities
// (SharedSchemaDb::write_entity_rows) between them, the two parts leave
// exactly the rows insert_prepped writes.
#include <cstdint>
#include <span>
#include <vector>

#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

enum class RowPart { All, OwnRows, GrainRows, SharedRows };

// Grain i gets seq seqs[i].
Result<void> insert_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);
// Grain i gets op-log number first_op + i and clock first_hlc + i.
Result<void> insert_shared_rows(Db& db, std::span<GrainPrep> preps, std::int64_t first_op, std::int64_t first_hlc);
// The grain rows alone, grain i at seq seqs[i], by plain inserts: a grain
// already stored fails the insert.
Result<void> insert_grain_rows_only(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);
// Removes the own rows insert_own_rows wrote for these grains (at these
// seqs), inside the same transaction.
Result<void> retract_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);

}  // namespace kelno::store
