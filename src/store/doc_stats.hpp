#pragma once
// The text index's collection statistics (document count and total length)
// of a memory file, read when a handle first needs them rather than at its
// open: both are sums over every document, which a large memory's open
// would otherwise pay whether it searches or not.
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// Reads the statistics into the handle's counters unless they are read
// already (`StoreCounters::docs_counted`); on a memory of up to
// `PostingCache::kMaxLengthSeqs` seqs the same pass gives text search every
// document's length. Writes that ran before it moved nothing that the read
// does not see: they are committed.
core::Result<void> count_docs_when_needed(Kelno& store);

}  // namespace kelno::store
