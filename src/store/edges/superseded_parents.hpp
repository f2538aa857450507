#pragma once
// The grains a stored grain names as the versions it replaces: its
// derived_from, then the context's "merge_parents", in order, each once.
// Texts that are not addresses are ignored.
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::store {

std::vector<core::Hash> superseded_parents(const core::DeserializedGrain& grain);

}  // namespace kelno::store
