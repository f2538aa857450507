#pragma once
// Pinning a plan node to a Tool Definition: the one place that judges what
// this build can execute (executor kind, code address, sandbox runtime,
// transfer ceilings, capabilities, ask kind, decide object). Every refusal
// names the node and what to fix; nothing is clamped or dropped.
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/run_error.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::manifest {

inline constexpr std::string_view kDecideUri = "kelno://decide";

run_core::RunResult<PinnedTool> pin_from_definition(std::string_view node, const core::Hash& definition_hash,
                                                    const core::DeserializedGrain& definition);

// The normalised decide object {"into", "questions"?} of a decision node.
run_core::RunResult<core::Json> parse_decide(std::string_view node, const core::Json* decide);

// The newest Tool Definition of the namespace whose tool_name is `name`:
// greatest created_at, then greatest address. Every Tool grain of the
// namespace is considered, so execution records cannot push a definition
// out of reach; only definitions of the names asked for are decoded. A
// store error reads as none.
std::optional<std::pair<core::Hash, core::DeserializedGrain>> find_definition_by_name(store::Kelno& store,
                                                                                      std::string_view ns,
                                                                                      std::string_view name);

// The same for every name of `names` in one pass over the namespace's Tool
// grains (a plan's unbound nodes resolve together, not one scan each);
// names without a definition are absent. A store error reads as none found.
std::map<std::string, std::pair<core::Hash, core::DeserializedGrain>, std::less<>> find_definitions_by_name(
    store::Kelno& store, std::string_view ns, const std::set<std::string, std::less<>>& names);

}  // namespace kelno::run::manifest
