/*
 * Answers tool calls and code calls alike with a result value and runs nothing, so the code
 * executor that wraps it has no second way to start a command.
 */
#include "trigger/connector/no_connector_fallback.hpp"

#include "core/schedule/trigger_error.hpp"
#include "core/text/fill.hpp"
#include "run/executor/command_executor.hpp"

namespace kelno::trigger::connector {

// Only the tool name is used, quoted into the detail, which a poll then passes on as its
// ConnectorFailed text.
run::executor::ExecResult NoConnectorFallback::execute(std::string_view tool_name, std::string_view,
                                                       const core::Json&, std::string_view) const {
  // The same failure kind as a host command that could not be started.
  return run::executor::ExecResult::Failed{
      run_core::FailCause::ExecutorError,
      core::fill("connector {} is declared as a grain, so it has no host command to fall back to",
                 {core::schedule::quote_text(tool_name)})};
}

run::executor::ExecResult NoConnectorFallback::execute_code(std::string_view, std::string_view,
                                                            const run::executor::PreparedCode& code,
                                                            const core::Json&, std::string_view) const {
  // The answer depends on the prepared code alone; names, input and key are ignored.
  return run::executor::refuse_code(code);
}

}  // namespace kelno::trigger::connector
