#pragma once
// Manifest resolution: from a Workflow plan and the driver's start-up values
// to the RunManifest a run pins for its whole life, node by node (declared
// memory read, nested plan, Tool Definition, model-driven node), with the
// plan's reducers validated. Resolution reads the store and runs inside the
// caller's facade closure; the other operations here are pure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/run_error.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::manifest {

struct ResolveArgs {
  std::string run_ns;  // where the run reads and journals
  std::string run_id;
  core::Hash plan_hash;
  const run_core::PlanGraph* plan = nullptr;  // built from the same grain
  std::string principal;
  BudgetsSpec budgets;
  std::optional<std::int64_t> ask_ttl_sec;
  core::Json input;
  bool allow_abstract = false;  // a tool-calling model is attached
};

using PlanFields = std::map<std::string, core::Json>;

// Reads the plan grain; a plan that cannot be read is RUN-E004 "workflow: …"
// rather than resolved without its reads, reducers and namespace.
run_core::RunResult<RunManifest> resolve(store::Kelno& store, ResolveArgs args);
// With the plan's fields given (a candidate plan that is not a stored grain).
run_core::RunResult<RunManifest> resolve_with_fields(store::Kelno& store, ResolveArgs args,
                                                     const std::optional<PlanFields>& fields);

// Refills `input` from the grain `input_ref` names, when it names one.
run_core::RunResult<void> resolve_input(RunManifest& manifest, store::Kelno& store);

struct Attribution {
  std::optional<std::string> initiator;
  std::optional<std::string> harness_ns;
  bool allow_confirmation_asks = false;
};

RunManifest with_engine_pin(RunManifest manifest);
RunManifest with_attribution(RunManifest manifest, const Attribution& attribution);
// Without a decision backend, a manifest that pins a decision node is
// refused (RUN-E030 naming the first one).
run_core::RunResult<RunManifest> with_decider_pin(RunManifest manifest, std::optional<DeciderPin> pin);

// One executor per pin, in pin order. Abstract nodes are offered every host
// pin, first pin of each tool name only.
std::vector<run_core::NodeExecutor> executors(const RunManifest& manifest);

bool llm_matches(const LlmPin& a, const LlmPin& b);
// "provider:model region=… tag=… profile=<first 12>".
std::string llm_describe(const LlmPin& pin);

}  // namespace kelno::run::manifest
