#pragma once
// The head and latest-entity rows of grains a bundle brings. A grain from
// elsewhere stands beside its key's heads, and the key's latest entity only
// moves to a newer grain (raise_latest's rule), so an older version
// arriving later never displaces a newer value.
#include <cstdint>
#include <span>

#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

// Inside the caller's transaction, after the grains' own rows: grain i of
// `preps` has seq first_seq + i. Leaves each key with what raise_latest
// applied grain by grain, in order, leaves, with a few statements for the
// whole batch. A key whose subject is a term at or above
// `fresh_terms_from` (one this write created) has no row here to compare
// with.
Result<void> write_imported_heads(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                                  std::int64_t fresh_terms_from);

}  // namespace kelno::store
