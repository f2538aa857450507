#pragma once
// The run_link_idx rows rebuilt from the stored manifest links: the step from
// an older version's link indexes (run_link_stamp.hpp) to this one's, and
// part of every link-index rebuild.
#include <cstdint>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// Inside the caller's transaction: empties run_link_idx and writes the row of
// every manifest link of the runs' namespace, each with its grain row's
// time; the rows written. A record that does not decode fails it.
Result<std::uint64_t> rewrite_run_links(Kelno& store);

// rewrite_run_links in a transaction of its own, then the stamp (a failed
// rebuild leaves the stamp as it was, and the next open tries again).
// STO-E004 on a read-only handle.
Result<std::uint64_t> rebuild_run_links(Kelno& store);

}  // namespace kelno::store
