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
// the batch with its own rows taken back, so each grain is stored once),
// then its heads and latest entities, which meet other writers' keys: a key
// another writer gives a head or latest entity of a larger seq keeps it,
// whichever commits first, so every key ends as if the grains had been
// written in seq order, which is what one writer at a time leaves. Only
// then it takes the counter locks, for what must go in commit order: the
// op-log numbers and clock values (so the change feed never passes an entry
// still to commit) and the namespace registry.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "store/db.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/insert_parts.hpp"

namespace kelno::store {

// Whether a batch's transaction looks its addresses up again before their
// rows. Either way a grain another writer stored since the batch's own
// look-ups is stored once: looked up, it gets no rows; left to the grain
// rows' COPY, that COPY meets the stored row, the grain rows go by the
// insert that skips stored addresses, and the rows already written for the
// grain are taken back. The look-up costs the server a statement per slice
// that, for a batch whose own look-ups found none of its grains stored,
// nearly always finds nothing.
enum class LookUpAgain : bool { No, Yes };

// Begins the transaction and writes the rows of `preps`, which take the
// seqs from `first_seq` on (taken apart beforehand). Grains
// another writer has stored since they were looked up leave `preps`. True
// when the transaction is open for the caller to commit; false when no
// grain was left, the transaction then committed already. Any failure rolls
// back.
Result<bool> write_shared_batch(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                                std::int64_t first_seq, DictionaryBatch& dict, LookUpAgain again = LookUpAgain::Yes);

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
                                 std::vector<GrainPrep>& preps, bool keep_apart, LookUpAgain again = LookUpAgain::Yes);

}  // namespace kelno::store
