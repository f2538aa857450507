#pragma once
// Loading the declared anonymization policies into the gate. The rows
// "anon:<ns>" are file truth; the gate keeps their parsed form, and every
// anonymizing path asks the gate, never the file.
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// Rebuilds the gate's policies from the "anon:" rows. A row that does not
// parse is not entered; its text becomes `policy_error` (the last one met
// wins) and the reload still succeeds. With a vault key, the vault rows of
// every vault-enabled namespace replace that namespace's seeds. The
// namespace's subjects (at most 1024) are added to its known identities.
// Seeds and known identities of namespaces whose policy has gone are kept.
Result<void> reload_anon_policies(Kelno& store);

}  // namespace kelno::store
