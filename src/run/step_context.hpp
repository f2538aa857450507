#pragma once
// The step environment of a run, assembled one way for a live drive, a
// verification and a shadow replay, so that all three step the same machine:
// the manifest's budgets (max_supersteps 1024 when unset), its model limits
// (llm_max_tokens 1024, max_effects_per_attempt 16 when unset), one executor
// per node, the manifest's reducers, the built-in edge evaluator, the
// argument validator over the run's schemas and, only when the manifest pins
// a decider, its calibration and the decision context.
//
// The environment owns copies of the reducers and the schemas; only the plan
// is borrowed and must outlive it.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run/shadow/tool_context.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run {

inline constexpr std::uint64_t kDefaultMaxSupersteps = 1024;
inline constexpr std::uint64_t kDefaultLlmMaxTokens = 1024;
inline constexpr std::uint32_t kDefaultMaxEffectsPerAttempt = 16;

// "schema violation: <kind>" for arguments that do not fit the named tool's
// schema; none for a tool without a schema.
run_core::step::ValidateArgsFn make_validate_args(shadow::ArgSchemas schemas);

run_core::step::StepEnv step_env_for(const run_core::PlanGraph& plan, const manifest::RunManifest& manifest,
                                     shadow::ArgSchemas schemas, const shadow::DecideContext& context);

}  // namespace kelno::run
