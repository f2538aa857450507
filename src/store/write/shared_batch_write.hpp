#pragma once
// A batch write to a memory that several processes write at once.
//
// Writers there must not hold the counter locks (the write lock of the
// memory) while they send their bulk, or they take turns for the whole
// write. So a batch takes its sequence numbers before its transaction, in a
// statement of their own, writes every row keyed by those seqs alone (see
// insert_parts.hpp) with no lock but its rows', then its grain rows, each
// unless another writer has stored its address or is storing it (the insert
// then waits for that writer's outcome, and a grain the other stores leaves
// the batch with its own rows taken back, so each grain is stored once).
// Only then it takes the counter locks, for what must go in commit order or
// meets other writers' keys: the op-log numbers and clock values (so the
// change feed never passes an entry still to commit), the namespace
// registry, heads and latest entities. A key another writer has since given
// a head or latest entity of a larger seq keeps it: every key ends as if the
// grains had been written in seq order, which is what one writer at a time
// leaves.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/insert_parts.hpp"

namespace kelno::store {

// Begins the transaction and writes the rows of `preps`, which take the
// seqs from `first_seq` on (taken apart beforehand). Grains
// another writer has stored since they were looked up leave `preps`. True
// when the transaction is open for the caller to commit; false when no
// grain was left, the transaction then committed already. Any failure rolls
// back.
Result<bool> write_shared_batch(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                                std::int64_t first_seq, DictionaryBatch& dict);

// The largest stored seq, asked for with the counter locks
// (SharedSchemaDb::reserve_commit_order) for newer_entity_rows.
inline constexpr std::string_view kNewestSeqSql = "SELECT COALESCE(MAX(seq), 0) FROM grains";

// Inside the transaction, under the counter locks: which of `preps` (grain
// i at seq seqs[i]) leave their key's head or latest entity to one of a
// larger seq that another writer has stored since they took their seqs
// apart. Only a grain of a larger seq than all of theirs (`last_seq` is the
// last) can have written one, so while none is stored (`newest`, the
// answer of kNewestSeqSql under the same locks) nothing is asked.
Result<KeptEntityRows> newer_entity_rows(SharedSchemaDb& shared, std::span<const GrainPrep> preps,
                                         std::span<const std::int64_t> seqs, std::int64_t last_seq,
                                         std::span<const Row> newest);

// The next slice of a batch's prepared grains, appended to `slice` (empty
// when called); false once every grain has come.
using NextSlice = std::function<Result<bool>(std::vector<GrainPrep>& slice)>;

// write_shared_batch for a batch whose grains come a slice at a time, in
// batch order: each slice's own rows are queued for the server before the
// next slice is asked for, so that the next is prepared while they go in.
// `hashes` are the addresses of every grain to come, in order; grain i
// takes seq first_seq + i. `preps` (empty when called) receives the grains
// that were written. A slice that cannot be prepared rolls back and is
// reported; a write that fails is reported once every slice has come.
// With `keep_apart` the transaction is begun by SharedSchemaDb::begin_apart,
// for `next` to use SharedSchemaDb::apart.
Result<bool> write_shared_slices(Db& db, SharedSchemaDb& shared, std::span<const core::Hash> hashes,
                                 std::int64_t first_seq, DictionaryBatch& dict, const NextSlice& next,
                                 std::vector<GrainPrep>& preps, bool keep_apart);

}  // namespace kelno::store
