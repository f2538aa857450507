#pragma once
// The heads and latest-entity rows of a batch whose keys are all taken for
// new, encoded ahead: while the server still works on the rows sent before
// them, not while it waits for them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "store/pg/copy_in.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store::pg {

using EntityKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Of each key, the grain of the batch that ends as its head: the one of the
// largest seq, as the batch's later grains replace its earlier ones.
struct EntityKeyRow {
  const GrainPrep* grain;
  std::int64_t seq;
};

// One entry a key, in descending key order: the order every writer locks
// stored keys in. A sorted vector, not a map: a batch's thousands of keys
// are built, walked and freed in a fraction of a map's time.
using EntityKeyRows = std::vector<std::pair<EntityKey, EntityKeyRow>>;

// The keys of the grains that have a full triple, each with its head.
EntityKeyRows entity_key_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs);

// The COPY rows of keys taken for new: their latest entities and their
// heads.
struct NewKeyRows {
  CopyRows latest;
  CopyRows heads;
};

// The rows of `fresh`, in ascending key order (`fresh` is descending).
NewKeyRows new_key_rows(std::span<const EntityKeyRows::value_type* const> fresh);

// What a batch's entity rows need when every one of its keys is new, for
// the grains it was made of (their addresses in memory and number): the
// grains must not have moved or changed since. The key rows point into
// those grains.
struct EntityRowsDraft {
  const GrainPrep* grains = nullptr;
  std::size_t count = 0;
  const std::int64_t* seqs = nullptr;
  EntityKeyRows keys;
  NewKeyRows rows;
  // Whether it was made for `preps` at `seqs`.
  bool made_for(std::span<const GrainPrep> preps, std::span<const std::int64_t> s) const {
    return grains == preps.data() && count == preps.size() && seqs == s.data() && s.size() == preps.size();
  }
};

}  // namespace kelno::store::pg
