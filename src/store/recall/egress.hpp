#pragma once
// The egress step: grains and names leaving the store pass through the
// namespace's anonymization policy. The rewriting itself belongs to store
// governance, which installs it here once per process; until it is
// installed, an engaged gate fails reads closed rather than letting
// identities out unrewritten.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// Rewrites `grains` in place under the policy of `ns` (or of each grain's
// own namespace when none) and persists new vault mappings.
using EgressRewriter = std::function<core::Result<void>(
    Kelno&, std::optional<std::string_view> ns, std::vector<core::DeserializedGrain>& grains)>;
void install_egress_rewriter(EgressRewriter rewriter);

// Engaged when the handle holds a namespace policy or a recorded policy
// error (egress then fails closed).
bool egress_engaged(Kelno& store);

// Does nothing when the gate is not engaged.
core::Result<void> egress_exit(Kelno& store, std::optional<std::string_view> ns,
                               std::vector<core::DeserializedGrain>& grains);
core::Result<void> egress_one(Kelno& store, std::optional<std::string_view> ns,
                              core::DeserializedGrain& grain);

}  // namespace kelno::store
