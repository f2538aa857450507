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

// The value a completed child run gives its parent: the "context" of its
// newest checkpoint's state, without "$parked_asks"; null when the child's
// journal cannot be read, holds no checkpoint, or its state has no context.
// Read as a resume reads the child (resume_view.hpp).
core::Json completed_child_value(const Runner& runner, std::string_view child_run_id);

// Never fails: every error becomes a failed outcome (cause Unknown).
run_core::EffectOutcome run_subgraph_effect(const Runner& runner, std::string_view parent_run_id,
                                            const run_core::JournalKey& key, const std::string& plan_hex,
                                            const core::Json& input, const RunOptions& options);

}  // namespace kelno::run::runner
