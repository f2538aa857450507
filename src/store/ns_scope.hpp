#pragma once
// The store resolves read scopes with the one namespace scope type shared by
// every layer, so a pattern is accepted or refused the same way everywhere.
#include "core/authz/ns_scope.hpp"

namespace kelno::store {

using core::NsScope;

}  // namespace kelno::store
