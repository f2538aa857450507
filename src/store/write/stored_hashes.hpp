#pragma once
// Which of many addresses are already stored: asked a few hundred at a time,
// or in one statement where the backend is a server.
//
// Outside a transaction every statement takes and drops the file lock and
// re-reads the file header; one lookup per grain of a large batch spends
// more on that than on the lookups themselves.
#include <span>
#include <unordered_set>

#include "core/hash.hpp"
#include "store/db.hpp"

namespace kelno::store {

// The subset of `hashes` that has a grain row. Duplicates in `hashes` are
// fine.
Result<std::unordered_set<core::Hash>> stored_hashes(Db& db, std::span<const core::Hash> hashes);

}  // namespace kelno::store
