#pragma once
// What the step machine reads besides the state: the plan, how each node
// executes, the budgets and the three caller functions. Built once per run
// from the plan and the pinned manifest; the same value goes to every step.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/plan_graph.hpp"

namespace kelno::run_core::step {

// Merges one output value into the context under `key`; `current` is null
// when the context has no such key.
using ReduceFn = std::function<core::Json(std::string_view key, const core::Json* current, const core::Json& value)>;
// Whether an edge fires on the context.
using EvalFn = std::function<bool(const PlanEdge& edge, const core::Json& context)>;
// An error text for a model's tool-call arguments, none when they are valid.
using ValidateArgsFn = std::function<std::optional<std::string>(std::string_view tool, const core::Json& arguments)>;

struct StepEnv {
  const PlanGraph* plan = nullptr;
  std::vector<NodeExecutor> executors;  // one per node

  std::uint64_t max_supersteps = 1024;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_usd_micros;
  std::optional<std::uint64_t> max_wall_ms;
  std::optional<std::uint64_t> max_storage_bytes;
  std::optional<std::uint64_t> max_effects;
  std::optional<std::uint64_t> max_tool_calls;
  std::optional<std::uint64_t> ask_ttl_sec;

  std::uint64_t llm_max_tokens = 1024;
  std::optional<std::uint64_t> llm_context_tokens;
  std::optional<std::uint64_t> llm_tool_result_chars;
  std::uint32_t max_effects_per_attempt = 16;
  std::optional<bool> decider_calibrated;
  std::map<std::string, std::string> tool_descriptions;
  std::optional<std::string> plan_text;

  ReduceFn reduce;
  EvalFn eval;
  ValidateArgsFn validate_args;
};

// The edge evaluator runs use: an edge without a condition fires; one with a
// condition fires when it holds on the context.
bool builtin_eval(const PlanEdge& edge, const core::Json& context);

}  // namespace kelno::run_core::step
