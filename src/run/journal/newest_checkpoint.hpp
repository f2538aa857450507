#pragma once
// A run's newest checkpoint as stored, read newest first by the index.
// Checkpoints are written only under the run's lease, one holder after
// another, so a checkpoint written after a reader's is never numbered below
// it: a verb that read the journal, then waited, learns from this one read
// whether a drive took the run on meanwhile. Only the State rows of the run
// are looked at, so the cost is that of the records after it, not of the run.
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::run::journal {

// None for a run without a checkpoint. The caller holds the store lock.
core::Result<std::optional<store::RunGrain>> newest_checkpoint_grain(store::Kelno& store, std::string_view run_ns,
                                                                     std::string_view run_id);

// Its address alone.
core::Result<std::optional<core::Hash>> newest_checkpoint(store::Kelno& store, std::string_view run_ns,
                                                          std::string_view run_id);

}  // namespace kelno::run::journal
