#pragma once
// The JSON object form of a stored grain that the facade's graph, lineage
// and run reads return: {"fields", "hash", "type"}, keys in byte order.
#include <span>
#include <vector>

#include "core/authz/authz_set.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::cal {

core::Json grain_json(const core::DeserializedGrain& grain);
std::vector<core::Json> all_grains_json(std::span<const core::DeserializedGrain> grains);
// Only the grains whose namespace ("namespace" when text, else "shared")
// the rights allow reading; the others are dropped silently.
std::vector<core::Json> readable_grains_json(std::span<const core::DeserializedGrain> grains,
                                             const core::AuthzSet& rights);

}  // namespace kelno::cal
