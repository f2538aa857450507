#pragma once
// A bundle into a namespace that pseudonymizes what it stores (an ingress
// policy). A record's address is its bytes, so an import cannot transform
// what it stores the way a write does: a record into such a namespace is
// taken only from a bundle whose own declarations pseudonymized that
// namespace at ingress (a pseudonymized memory's own backup, whose values
// are tokens already); from any other bundle it refuses the whole bundle,
// by the namespace's name, before anything is written.
#include "core/result.hpp"
#include "store/edges/bundle_format.hpp"

namespace kelno::store {

class Kelno;

core::Result<void> check_bundle_ingress(Kelno& store, const Bundle& bundle);

}  // namespace kelno::store
