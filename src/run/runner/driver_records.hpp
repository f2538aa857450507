#pragma once
// The grains the run driver writes beside the journal: intent redeliveries
// and the run outcome observation. Their "context" is the grain's extra
// fields, so they join the run index.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "run_core/outcome.hpp"
#include "run_core/scheduler_state.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::runner {

// Added only when no identical grain is stored already.
core::Result<core::Hash> write_redelivery(store::Kelno& store, std::string_view run_id, std::string text,
                                          std::uint64_t created_at, std::string_view principal);

// The run's outcome observation, which its last checkpoint is written with.
core::Observation run_outcome_record(std::string_view run_id, const core::Hash& plan_hash,
                                     const run_core::RunOutcome& outcome, const run_core::SchedulerState& state,
                                     std::string_view principal);

}  // namespace kelno::run::runner
