#pragma once
// Supersede: a new version of a grain is a new grain. In one transaction it
// is stored with all its rows and the old grain is flipped: svt and
// superseded_by set, the two linked both ways, its structural rows retired
// (cur = 0), the head and latest-entity rows of its key repaired, and an
// op 2 record appended after the new grain's op 1.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "store/db.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::store {

class Kelno;

// Sets `new_grain`'s derived_from to the old address (so the new address
// depends on the old grain). MEM-E001 for an unknown old grain, MEM-E002
// for one already superseded by another version; nothing is written then.
// One already superseded by this very version (the same call made again,
// after its answer was lost) returns that version's address and writes
// nothing.
Result<core::Hash> supersede(Kelno& store, const core::Hash& old_hash, core::Grain& new_grain);

// The same, with `still` asked inside the transaction once it holds the
// locks every writer of a run's records takes (the counter locks where
// several processes write): none, and nothing written, when it answers
// false. What it reads no other writer can change before the commit.
Result<std::optional<core::Hash>> supersede_if(Kelno& store, const core::Hash& old_hash, core::Grain& new_grain,
                                               const std::function<Result<bool>()>& still);

// Retires the stored version `seq` in favour of `new_hash`, inside the open
// transaction: svt and superseded_by set, its structural rows no longer
// current. Linking the new grain back (supersedes) is the caller's part, as
// a merge has several parents.
Result<void> retire_version(Db& db, const core::Hash& new_hash, std::int64_t seq, std::int64_t svt);

// The numbers of a new version (and its attestations) and of the op 2
// entry that follows them. Taken from the handle's counters before the
// transaction; `rereserve` takes them again inside it where the database
// hands numbers out to several writers.
struct VersionNumbers {
  Reservation grains;
  std::int64_t supersede_op = 0;
  std::int64_t supersede_hlc = 0;

  static VersionNumbers reserve(Kelno& store, const PreparedBatch& prepared);
  Result<void> rereserve(Db& db, const PreparedBatch& prepared);
};

// The flip bundle import applies to an already stored child. True when a
// row changed. A parent already superseded by another child makes this
// child a second head of its key (a fork).
Result<bool> apply_supersede_flip(Kelno& store, const core::Hash& parent, const core::Hash& child);

}  // namespace kelno::store
