#pragma once
// Why an effect failed. The six causes are the tool record's own failure
// vocabulary, so the run model uses that enumeration: messages print the
// variant name, journals and tool records keep the stored name.
#include <string_view>

#include "core/grain/tool.hpp"

namespace kelno::run_core {

using FailCause = core::FailureCause;

std::string_view fail_cause_name(FailCause cause);         // "ExecutorError"
std::string_view fail_cause_stored_name(FailCause cause);  // "executor_error"
// A stored name read back; anything that is not one of the six is Unknown,
// so an old or foreign journal still loads.
FailCause fail_cause_from_stored(std::string_view stored);

}  // namespace kelno::run_core
