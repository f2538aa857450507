#pragma once
// The ingress step: under a namespace policy of mode "ingress" or "both",
// identities and detected personal data are pseudonymized before they are
// stored, so the memory file never holds them in clear. Both transforms use
// the namespace's ingress session, whose tokens are value-derived from the
// memory key: the same value under the same key material becomes the same
// placeholder in every process. Every successful transform ends with a
// vault flush, so a vault-enabled namespace's rows hold every mapping its
// ingress session has made; a failed flush fails the transform (the value
// must not be stored under a token nobody can reveal).
//
// A policy row that cannot be read fails every ingress question with its
// text, for every namespace: nothing is written while the gate cannot tell
// which namespaces anonymize.
#include <optional>
#include <string>
#include <string_view>

#include "core/anon/rehydrate.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// Whether writes to `ns` pass through the ingress transforms. Off at once,
// without a lookup, while no declared policy enables ingress.
core::Result<bool> ingress_active(Kelno& store, std::string_view ns);

// Free text: detected spans and the namespace's known identities become
// placeholders. None when ingress is off for `ns` (store the text as given).
core::Result<std::optional<std::string>> ingress_transform_text(Kelno& store, std::string_view ns,
                                                                std::string_view text);

// One identity value (a fact's subject): remembered as a known identity of
// `ns` (even when a later step fails), then the policy's "person" action.
// None when ingress is off.
core::Result<std::optional<std::string>> ingress_transform_identity(Kelno& store, std::string_view ns,
                                                                    std::string_view identity);

// Every live egress pair of `ns` in one map (a later entry of the gate's
// listing wins a shared token).
core::Result<core::anon::TokenMapping> anon_mapping_for(Kelno& store, std::string_view ns);

// The placeholder template of the policy in force for egress of `ns`.
core::Result<std::optional<std::string>> anon_placeholder(Kelno& store, std::string_view ns);

}  // namespace kelno::store
