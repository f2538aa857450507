#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"

namespace kelno::core::decide {
class DecideError;
}

namespace kelno::run::runner {

class Runner;

run_core::FailCause decide_fail_cause(const core::decide::DecideError& error);

// The outcome of one decision effect (a decision node, or the step
// machine's own "mg:decide" question); writes nothing.
run_core::EffectOutcome run_decide(const Runner& runner, std::string_view node,
                                   const run_core::NodeExecutor& executor, const core::Json& input,
                                   const std::vector<manifest::PinnedTool>& pinned,
                                   const std::map<std::string, core::Json>& arg_schemas);

}  // namespace kelno::run::runner
