#pragma once
// The egress step: grains leaving the store pass through the anonymization
// policy of their namespace, and new mappings of vault-enabled namespaces
// are sealed into the vault in the same store call (so a read can write meta
// rows, and on a read-only handle a read that mints vault-bound tokens
// fails). A caller gets either everything transformed and flushed, or an
// error: on an error it must discard the grains, which may be half
// rewritten.
#include <optional>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// Engaged when the handle holds a declared policy, the egress floor or a
// recorded policy error; otherwise egress does no work at all.
bool egress_engaged(Kelno& store);

// `ns`, when given, stands for every grain's namespace.
core::Result<void> egress_exit(Kelno& store, std::optional<std::string_view> ns,
                               std::vector<core::DeserializedGrain>& grains);
core::Result<void> egress_one(Kelno& store, std::optional<std::string_view> ns,
                              core::DeserializedGrain& grain);

// Texts leaving the store for `ns` (entity names, subjects, objects): a
// category makes each text one identity value of that category; without one
// each is scanned as free text.
core::Result<void> egress_strings_exit(Kelno& store, std::string_view ns, std::optional<std::string_view> category,
                                       std::vector<std::string>& texts);

}  // namespace kelno::store
