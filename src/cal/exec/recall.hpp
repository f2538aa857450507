#pragma once
// Helpers of RECALL execution (CalExecutor::execute_recall) that other
// statements share.
#include <optional>
#include <string>
#include <vector>

#include "cal/exec/forks.hpp"
#include "cal/exec/result.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::cal {

// The distinct (namespace, subject, relation) keys of the grains that carry
// a text subject and relation; a grain without a text namespace takes
// `namespace_name`, else the empty text.
ForkKeys contradiction_scope_keys(const std::vector<CalGrainResult>& grains,
                                  const std::optional<std::string>& namespace_name);

// The namespace grains without a "namespace" field are stored and read under.
inline constexpr std::string_view kSharedNamespace = "shared";

// The namespace a read about this grain (its version history) runs in: its
// own "namespace" text, else the shared namespace.
std::string grain_read_namespace(const core::DeserializedGrain& grain);

}  // namespace kelno::cal
