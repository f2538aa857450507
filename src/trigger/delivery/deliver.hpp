#pragma once
// Webhook and manual triggers fire only when the host hands a payload over:
// the module never opens a port, the host owns the listener (or the person
// pressing the button). A delivery is one item, deduplicated, started and
// journaled exactly like an item of a firing; it claims no lease and never
// moves the trigger's schedule.
#include <string_view>

#include "core/json/json_value.hpp"
#include "trigger/eval_report.hpp"
#include "trigger/evaluator.hpp"

namespace kelno::trigger::delivery {

// `selector` is a prefix of the declaration's address (refused when empty
// or when several declarations share it). The report counts the one item:
// items 1 and one of unidentifiable, runs_started, ingested, duplicates, or
// the start's failure in errors.
TriggerResult<EvalReport> deliver(const Evaluator& evaluator, std::string_view selector, core::Json payload);

}  // namespace kelno::trigger::delivery
