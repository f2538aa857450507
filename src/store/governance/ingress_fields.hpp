#pragma once
// The ingress transforms over a grain's JSON fields object, before the grain
// is built: identity fields through the identity transform, every other
// value (except the structural keys below) walked as a value tree whose
// strings go through the text transform.
//
//   top level, untouched   run_id parent node_id relation namespace
//                          session_id supersedes author_did derived_from
//   top level, identity    subject user_id observer_id observer (strings only)
//   nested, untouched      run_id parent session_id namespace (any depth)
#include <optional>
#include <string_view>

#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// None when ingress is off for `ns` (build from the fields as given), else
// the transformed copy. Members are walked in key order and the first error
// stops the walk; the caller then writes nothing.
core::Result<std::optional<core::Json>> ingress_fields(Kelno& store, std::string_view ns, const core::Json& fields);

// Depth first, in order; `value` is changed in place.
core::Result<void> ingress_value_tree(Kelno& store, std::string_view ns, core::Json& value);

}  // namespace kelno::store
