#pragma once
// What the step machine needs to know about a run's tools besides their
// executors, read once per drive, verification or shadow replay before the
// first step:
// - the argument schemas: tool name -> input schema of every host or
//   decision tool that declares strict arguments;
// - the decision context (only when the run pins a decider): the plan's
//   purpose line and the first line of every host tool's description.
// Both only read the store, one grain read per lock hold.
#include <map>
#include <optional>
#include <string>

#include "core/json/json_value.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::shadow {

using ArgSchemas = std::map<std::string, core::Json>;

struct DecideContext {
  std::optional<std::string> goal;
  std::map<std::string, std::string> tool_descriptions;
  friend bool operator==(const DecideContext&, const DecideContext&) = default;
};

// RUN-E020 when a pinned tool cannot be read as a Tool.
run_core::RunResult<ArgSchemas> arg_schemas_for(const cal::KelnoFacade& store,
                                                const std::vector<manifest::PinnedTool>& pinned);
// The empty context without a decider pin; the plan's goal is left out when
// its Workflow cannot be read, tool read failures are RUN-E020.
run_core::RunResult<DecideContext> decide_context_for(const cal::KelnoFacade& store,
                                                      const manifest::RunManifest& manifest);

}  // namespace kelno::run::shadow
