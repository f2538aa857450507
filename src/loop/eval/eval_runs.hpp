#pragma once
// The recorded runs of one evaluation set. An agent harness writes one
// fact per run into "agent:harness":
//   relation "mg:eval_run", subject "evalset:<address>",
//   object   a text holding {"run_id": text, "passed": n, "failed": n, ...}
// and, separately, one observation per run with what it spent:
//   observation_kind "run_outcome", run_id, spent_input_tokens,
//   spent_output_tokens, spent_usd_micros, spent_wall_ms (all required).
// Anything that does not match is ignored; nothing here writes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop::eval {

struct RunSpend {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t usd_micros = 0;
  std::uint64_t wall_ms = 0;
  friend bool operator==(const RunSpend&, const RunSpend&) = default;
};

struct EvalRun {
  std::optional<RunSpend> spend;
  std::string run_id;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  core::Json fields = core::Json::object();  // the run fact's whole object
  std::int64_t created_at_ms = 0;

  // Input plus output tokens: the object's own counts where it has the
  // keys (a key of another type gives none), else the spend's.
  std::optional<std::uint64_t> tokens() const;
};

// Oldest first (creation time, then run id); only the fact read can fail.
LoopResult<std::vector<EvalRun>> eval_runs(const SubstrateRead& substrate, std::string_view evalset_hash,
                                           std::optional<std::int64_t> since_ms);

// The value a metric or cost bound names: usd, total, passed, failed,
// tokens, effects, wall_ms, error_rate, cost_per_pass, or any numeric
// harness key. Never fails; absent when it cannot be computed.
std::optional<double> run_value(const EvalRun& run, std::string_view field);

}  // namespace kelno::loop::eval
