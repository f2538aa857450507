#pragma once
// Small pure helpers the drive loop, verification and shadow replay share:
// outcome labels, the detail fields of a settled-effect event, the child
// run id of a subgraph and the name of an executor's kind.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run::runner {

// "completed", "stalled", "failed", "canceled", "budget_exhausted:{axis}".
std::string run_outcome_label(const run_core::RunOutcome& outcome);

struct SettledDetail {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error_type;
};
SettledDetail settled_detail(bool model_turn, const run_core::EffectOutcome& outcome);

// "{parent}~{16 hex}": the first 8 bytes of SHA-256(parent 00 node 00 attempt(4, BE)).
std::string subgraph_run_id(std::string_view parent_run_id, std::string_view node, std::uint32_t attempt);
// Whether `run_id` has that form: some id, "~" and 16 lowercase hex digits.
bool has_subgraph_id_form(std::string_view run_id);

// "host", "client", "abstract", "subgraph", "memory" or "decide".
std::string_view executor_kind_name(const run_core::NodeExecutor& executor);

}  // namespace kelno::run::runner
