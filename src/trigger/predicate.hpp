#pragma once
// Memory predicates and composite gates: CAL conditions stored in their
// syntax-tree JSON form, evaluated with CAL's WHERE semantics.
#include <string>
#include <vector>

#include "cal/ast/condition.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::trigger::predicate {

// TRG-E001 "stored predicate is unreadable: {}" when the reader refuses.
TriggerResult<cal::Condition> from_value(const core::Json& value);

// The condition on the grain's address, kind and expanded fields.
bool grain_matches(const core::DeserializedGrain& grain, const cal::Condition& condition);

// Field names of the gate's leaves, ascending, without repeats.
std::vector<std::string> referenced_members(const cal::Condition& gate);
// The gate over one boolean per referenced alias: true when it fired.
bool gate_satisfied(const cal::Condition& gate, const std::vector<std::string>& fired);

}  // namespace kelno::trigger::predicate
