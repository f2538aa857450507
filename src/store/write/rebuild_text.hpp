#pragma once
// The rebuild of the store's own full-text index from the stored grains:
// fills the text of every grain row that lacks it, rewrites every posting
// and document length, and resets the handle's BM25 statistics.
#include <cstdint>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The number of grain rows whose text was filled. The vocabulary is interned
// before the transaction (and stays when the rebuild fails); the backfill
// and the index tables change together at one commit, and the statistics
// are replaced only after it succeeded. STO-E004 on a read-only handle,
// VAL-E001 when the memory does not index text.
Result<std::int64_t> rebuild_text_index(Kelno& store);

}  // namespace kelno::store
