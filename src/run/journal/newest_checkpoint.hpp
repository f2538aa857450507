#pragma once
// The address of a run's newest checkpoint as stored, read newest first by
// the index. Checkpoints are written only under the run's lease, one holder
// after another, so a checkpoint written after a reader's is never numbered
// below it: a verb that read the journal, then waited, learns from this one
// read whether a drive took the run on meanwhile.
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// None for a run without a checkpoint. The caller holds the store lock.
core::Result<std::optional<core::Hash>> newest_checkpoint(store::Kelno& store, std::string_view run_ns,
                                                          std::string_view run_id);

}  // namespace kelno::run::journal
