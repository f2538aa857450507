#pragma once
// The decision record a stored checkpoint carries in its context, read the
// same way by the journal's load and by a report that needs only the newest
// checkpoint's.
#include <optional>

#include "core/record/deserialized_grain.hpp"
#include "run_core/decision_record.hpp"

namespace kelno::run::journal {

// None when the checkpoint's context holds no decision record, or one that
// does not read.
std::optional<run_core::DecisionRecord> checkpoint_decisions(const core::DeserializedGrain& checkpoint);

}  // namespace kelno::run::journal
