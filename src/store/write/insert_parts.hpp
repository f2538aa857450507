#pragma once
// The insert of prepared grains in two parts, for a memory that several
// processes write at once (see shared_batch_write.hpp):
//   own rows     the rows keyed by the grain's own seq, which no other
//                writer's grain can meet: postings and document length,
//                triples, reverse triples, thread, run, corpus and
//                provenance rows, embeddings;
//   shared rows  the namespace registry, heads, latest entities and the
//                op log: rows whose keys other writers' grains share, or
//                whose order is the commit order.
// With the grain rows (SharedSchemaDb::insert_new_grains, or
// insert_grain_rows_only) between them, the two parts leave exactly the rows
// insert_prepped writes.
#include <cstdint>
#include <span>
#include <vector>

#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

enum class RowPart { All, OwnRows, GrainRows, SharedRows };

// By grain position: the key's head (heads) or latest-entity row (latest)
// holds a grain of a larger seq, written since by another process; the
// grain then leaves that row of its key as it is, as it would had it been
// written first. Empty: no such key.
struct KeptEntityRows {
  std::vector<std::uint8_t> heads;
  std::vector<std::uint8_t> latest;
};

// Grain i gets seq seqs[i].
Result<void> insert_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);
// Grain i gets seq seqs[i], op-log number first_op + i and clock
// first_hlc + i.
Result<void> insert_shared_rows(Db& db, std::span<GrainPrep> preps, std::span<const std::int64_t> seqs,
                                std::int64_t first_op, std::int64_t first_hlc, const KeptEntityRows& kept);
// The grain rows alone, grain i at seq seqs[i], by plain inserts: a grain
// already stored fails the insert.
Result<void> insert_grain_rows_only(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);
// Removes the own rows insert_own_rows wrote for these grains (at these
// seqs), inside the same transaction.
Result<void> retract_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);

}  // namespace kelno::store
