#pragma once
// Whether a run's own records say it finished, read without its
// checkpoints: when a run finishes, the drive writes its terminal checkpoint
// and then its run_outcome observation in the harness namespace, the last
// machinery observation the run ever gets. A run whose outcome record is
// stored while its newest checkpoint is not terminal had that checkpoint
// erased; it is finished all the same, and nothing may drive it again from
// what is left of its journal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// The outcome label ("completed", "canceled", …) of the run's outcome
// record when its newest machinery observation is one; none otherwise.
// Reads the run's harness observations newest first, passing over those
// that are no machinery record, and stops at the first that is. The caller
// holds the facade's store lock.
core::Result<std::optional<std::string>> recorded_outcome(store::Kelno& store, std::string_view run_id);

// How many outcome records the run has: a run ends once, so more than one
// means two drives each wrote an end. The caller holds the store lock.
core::Result<std::uint64_t> outcome_records(store::Kelno& store, std::string_view run_id);

}  // namespace kelno::run::journal
