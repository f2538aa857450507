/*
 * Rewrites a copy of a grain's fields in two passes: identity strings first, then the remaining
 * members as value trees, with the structural keys skipped in both. A transform that answers none
 * leaves its string as it was. The caller's fields are not changed, and an error discards the
 * half-rewritten copy.
 */
#include "store/governance/ingress_fields.hpp"

#include <algorithm>
#include <array>

#include "store/governance/identity_fields.hpp"
#include "store/governance/ingress_transform.hpp"

namespace kelno::store {
namespace {

using core::Result;

constexpr std::array<std::string_view, 9> kUntouchedTopLevel = {
    "run_id", "parent", "node_id", "relation", "namespace", "session_id", "supersedes", "author_did", "derived_from"};
// Shorter than the top-level list: a "relation" or "node_id" inside a nested object is walked like
// other members.
constexpr std::array<std::string_view, 4> kUntouchedNested = {"run_id", "parent", "session_id", "namespace"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

Result<void> ingress_value_tree(Kelno& store, std::string_view ns, core::Json& value) {
  if (value.is_string()) {
    // The transform reads the string inside `value` by reference, so the replacement is assigned
    // after it has returned.
    KELNO_TRY(auto rewritten, ingress_transform_text(store, ns, value.get_ref<const std::string&>()));
    if (rewritten) value = std::move(*rewritten);
  } else if (value.is_array()) {
    for (core::Json& element : value) KELNO_TRY_VOID(ingress_value_tree(store, ns, element));
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // The skip covers the member's whole subtree, not just a string directly under the key.
      if (listed(kUntouchedNested, key)) continue;
      KELNO_TRY_VOID(ingress_value_tree(store, ns, member));
    }
  }
  return {};
}

Result<std::optional<core::Json>> ingress_fields(Kelno& store, std::string_view ns, const core::Json& fields) {
  using Out = std::optional<core::Json>;
  KELNO_TRY(bool active, ingress_active(store, ns));
  // Fields that are not an object get the same answer as ingress being off.
  if (!active || !fields.is_object()) return Out();
  core::Json copy = fields;
  // The grain's own identities are learned first: a field that sorts before
  // "subject" and mentions it is then scanned knowing the identity.
  for (auto& [key, member] : copy.items()) {
    if (listed(kUntouchedTopLevel, key) || !is_identity_field(key) || !member.is_string()) continue;
    KELNO_TRY(auto alias, ingress_transform_identity(store, ns, member.get_ref<const std::string&>()));
    if (alias) member = std::move(*alias);
  }
  for (auto& [key, member] : copy.items()) {
    if (listed(kUntouchedTopLevel, key) || is_identity_field(key)) continue;
    KELNO_TRY_VOID(ingress_value_tree(store, ns, member));
  }
  return Out(std::move(copy));
}

}  // namespace kelno::store
