/*
 * Turns a run manifest and the context read from the store into the environment the step machine
 * runs on. step_env_for copies limits and executors, then installs the callbacks for reducing,
 * evaluating and validating. The reducing and validating callbacks hold their data through shared
 * pointers, so they stay usable after the arguments of step_env_for are gone.
 */
#include "run/step_context.hpp"

#include <memory>

#include "core/schema/instance_validator.hpp"
#include "run/manifest/resolve.hpp"
#include "run/reducers.hpp"

namespace kelno::run {

run_core::step::ValidateArgsFn make_validate_args(shadow::ArgSchemas schemas) {
  // Copies of the returned callable share this one read-only map instead of each duplicating the
  // schemas.
  auto shared = std::make_shared<const shadow::ArgSchemas>(std::move(schemas));
  return [shared](std::string_view tool, const core::Json& arguments) -> std::optional<std::string> {
    auto it = shared->find(std::string(tool));
    // A tool missing from the map passes with any arguments; since arg_schemas_for enters only
    // strict tools, the others are not checked here.
    if (it == shared->end()) return std::nullopt;
    if (auto violation = core::validate_instance_rec(arguments, it->second, 0))
      return "schema violation: " + std::string(core::as_str(*violation));
    return std::nullopt;
  };
}

run_core::step::StepEnv step_env_for(const run_core::PlanGraph& plan, const manifest::RunManifest& manifest,
                                     shadow::ArgSchemas schemas, const shadow::DecideContext& context) {
  run_core::step::StepEnv env;
  env.plan = &plan;
  env.executors = manifest::executors(manifest);
  const manifest::BudgetsSpec& b = manifest.budgets;
  env.max_supersteps = b.max_supersteps.value_or(kDefaultMaxSupersteps);
  // This limit and those down to max_tool_calls are handed over without a default, unlike
  // max_supersteps.
  env.max_tokens = b.max_tokens;
  env.max_usd_micros = b.max_usd_micros;
  env.max_wall_ms = b.max_wall_ms;
  env.max_storage_bytes = b.max_storage_bytes;
  env.max_effects = b.max_effects;
  env.max_tool_calls = b.max_tool_calls;
  // The step machine reads the lifetime back as the signed value it was.
  if (manifest.ask_ttl_sec) env.ask_ttl_sec = static_cast<std::uint64_t>(*manifest.ask_ttl_sec);
  env.llm_max_tokens = manifest.llm_max_tokens.value_or(kDefaultLlmMaxTokens);
  env.llm_context_tokens = manifest.llm_context_tokens;
  env.llm_tool_result_chars = manifest.llm_tool_result_chars;
  env.max_effects_per_attempt = manifest.max_effects_per_attempt.value_or(kDefaultMaxEffectsPerAttempt);
  // Without a decider these three fields keep their StepEnv defaults, whatever the context holds.
  if (manifest.decider) {
    env.decider_calibrated = manifest.decider->calibrated;
    env.tool_descriptions = context.tool_descriptions;
    env.plan_text = context.goal;
  }
  // A copy, so the environment does not depend on the manifest's lifetime.
  auto reducers = std::make_shared<const std::map<std::string, std::string>>(manifest.reducers);
  env.reduce = [reducers](std::string_view key, const core::Json* current, const core::Json& value) {
    auto it = reducers->find(std::string(key));
    // A key with no entry in the manifest's reducers is reduced as "lww". Both branches are views,
    // so the name is not copied; the captured map keeps it alive during the call.
    return reduce_with(it == reducers->end() ? std::string_view("lww") : std::string_view(it->second), current, value);
  };
  env.eval = run_core::step::builtin_eval;
  env.validate_args = make_validate_args(std::move(schemas));
  return env;
}

}  // namespace kelno::run
