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
#include <vector>

#include "store/db.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

// Begins the transaction and writes the rows of `preps`, which take the
// seqs from `first_seq` on (taken apart beforehand). Grains
// another writer has stored since they were looked up leave `preps`. True
// when the transaction is open for the caller to commit; false when no
// grain was left, the transaction then committed already. Any failure rolls
// back.
Result<bool> write_shared_batch(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                                std::int64_t first_seq, DictionaryBatch& dict);

}  // namespace kelno::store
