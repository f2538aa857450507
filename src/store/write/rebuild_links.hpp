#pragma once
// The rebuild of the link indexes from the stored grains: provenance, run
// and corpus rows from empty; subject-only rows, reverse rows of entity
// triples and the two rows of every related_to link replaced row by row.
// Full-triple rows, latest-entity rows, heads, threads and postings are left
// alone; run_link_idx rows from empty where the memory keeps them. The memory
// is stamped `link_index` (run_link_stamp.hpp) once the rows are in.
#include <cstdint>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The number of index rows written (a link counts once for its two rows).
// Dictionary ids are interned before the transaction (and stay when the
// rebuild fails); the rows change at one commit; the stamp is written only
// after it succeeded, so a failed rebuild is healed again at the next open.
// STO-E004 on a read-only handle.
Result<std::uint64_t> rebuild_link_indexes(Kelno& store);

// Installs both write-path rebuilds as the store's index rebuilders (the
// one-time heals of a read-write open and the handle's reindex calls).
// Replaces whatever was installed; cheap enough to call more than once.
void install_write_path_rebuilders();

}  // namespace kelno::store
