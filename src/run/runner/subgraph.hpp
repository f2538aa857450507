#pragma once
// A subgraph node runs another plan as a child run with its own id,
// manifest, journal, lease and slots, driven nested on the parent's thread.
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run::runner {

class Runner;
struct RunOptions;

// Never fails: every error becomes a failed outcome (cause Unknown).
run_core::EffectOutcome run_subgraph_effect(const Runner& runner, std::string_view parent_run_id,
                                            const run_core::JournalKey& key, const std::string& plan_hex,
                                            const core::Json& input, const RunOptions& options);

}  // namespace kelno::run::runner
