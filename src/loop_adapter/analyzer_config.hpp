#pragma once
// One built-in analyzer's switch and parameter overrides, kept in the loop
// state (set_analyzer_config). Every check that can refuse runs before the
// state is read, so a refusal leaves the stored configuration as it was;
// the read and the store are one critical section of the memory's
// loop-state lock, so a concurrent change of the state is never lost, and
// the store is one transaction.
#include <optional>
#include <span>
#include <string>

#include "core/json/json_value.hpp"
#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/scope.hpp"
#include "loop/records/loop_result.hpp"
#include "loop_adapter/borrowed_substrate.hpp"

namespace kelno::loop_adapter {

// The analyzer of exactly this id among `roster`, or null.
const loop::Analyzer* analyzer_in(std::span<const loop::AnalyzerPtr> roster, std::string_view id);

// Sets `enabled` (none: unchanged) and replaces the overrides (none:
// unchanged) of analyzer `id`, checked against its manifest. Returns the
// entry as compact JSON. LOP-E022 without the admin scope, LOP-E040 for an
// unknown analyzer, the manifest's refusal of a parameter.
loop::LoopResult<std::string> set_analyzer_config(const BorrowedSubstrate& substrate,
                                                  std::span<const loop::AnalyzerPtr> roster,
                                                  std::span<const loop::Scope> scopes, const std::string& id,
                                                  std::optional<bool> enabled,
                                                  const std::optional<core::Json>& overrides);

}  // namespace kelno::loop_adapter
