#pragma once
// The idempotent add: stores a grain unless the current latest value of its
// (namespace, subject, relation) already holds its object. Grains without a
// full triple are always added.
#include <utility>

#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// (new address, true) when written; (address of the grain holding the
// value, false) when not. Re-adding a grain that is already stored (also a
// superseded one) writes nothing and returns (its address, false).
Result<std::pair<core::Hash, bool>> add_dyn_if_novel(Kelno& store, const core::AddableDyn& grain);

}  // namespace kelno::store
