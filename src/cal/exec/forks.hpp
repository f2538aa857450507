#pragma once
// Fork status: a fork is a (namespace, subject, relation) with more than one
// current head. Marks the RECALL results that are heads of a fork with the
// other heads of their group, and in contradiction mode keeps only those.
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"

namespace kelno::cal {

using ForkKey = std::tuple<std::string, std::string, std::string>;  // namespace, subject, relation
using ForkKeys = std::set<ForkKey>;

// Never fails: when the fork list cannot be read a warning is appended and,
// in contradiction mode only, every result is removed.
void apply_fork_status(std::vector<CalGrainResult>& results, const CalStoreFacade& facade,
                       bool contradictions, const std::optional<ForkKeys>& scope_keys,
                       std::vector<std::string>& warnings);

// SHOW FORKS: the `forks` payload, or `unsupported` when the list cannot be read.
CalResultPayload show_forks(const CalStoreFacade& facade);

}  // namespace kelno::cal
