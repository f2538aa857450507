#pragma once
// The ingress step as this build has it. Rewriting identities on the way in
// is not available, so a namespace whose policy asks for it (mode "ingress"
// or "both") refuses the write outright: storing the value unrewritten would
// keep exactly what the policy exists to keep out. A policy row that cannot
// be read refuses every write with its own text.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;
struct AnonGate;

// SYS-E001 "namespace "{ns}" has an ingress anonymization policy, and this
// build cannot apply it — nothing was written" when `ns` has one.
core::Result<void> refuse_unapplied_ingress(const AnonGate& gate, std::string_view ns);

// For a text that a store-side writer (the memory tool) stores verbatim:
// none means store it as given.
core::Result<std::optional<std::string>> ingress_transform_text(Kelno& store, std::string_view ns,
                                                                std::string_view text);

// The same for an identity (a fact's subject) that a store-side writer
// stores: none means store it as given.
core::Result<std::optional<std::string>> ingress_transform_identity(Kelno& store, std::string_view ns,
                                                                    std::string_view identity);

}  // namespace kelno::store
