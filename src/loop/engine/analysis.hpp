#pragma once
// Pieces of the analysis pass that tests and replay ask on their own.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/loop_persisted.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

// Address of every grain an applied recommendation created → the verdict of
// that recommendation's latest measured outcome ("unmeasured" without one).
std::map<std::string, std::string> latest_verdicts(const LoopPersisted& state);

// The name of the first required capability the substrate lacks.
std::optional<std::string_view> missing_capability(const std::vector<Capability>& required,
                                                   const CapabilitySet& available);

}  // namespace kelno::loop
