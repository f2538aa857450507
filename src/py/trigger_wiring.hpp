#pragma once
// How the binding builds the trigger evaluator of one call: the full one of
// a pass or a delivery (connectors, credentials, code pins, run starts) or
// the read-only one of listings, status, show, render, pause and resume.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "py/failure.hpp"
#include "py/run_wiring.hpp"
#include "run/runner/runner.hpp"
#include "trigger/evaluator.hpp"
#include "trigger/run_starter.hpp"
#include "trigger/runner_starter.hpp"

namespace kelno::py {

struct KelnoHandle;

// The keyword options of trigger_run and trigger_deliver.
struct TriggerHostOptions {
  std::optional<std::string> connector_cmd;
  std::optional<std::string> tool_cmd;
  std::optional<std::string> credentials_json;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> key_env;
  ExecutorPin exec;
  EgressPin egress;
  run::runner::RunOptions run;
};

// Called with the interpreter lock held; releases it for the decision
// chain, whose namespace check takes the store mutex.
PyResult<trigger::Evaluator> full_evaluator(const KelnoHandle& handle, const TriggerHostOptions& options);

// Cannot fail.
trigger::Evaluator read_only_evaluator(const KelnoHandle& handle);

}  // namespace kelno::py
