#pragma once
// The configuration a run pins when it starts and keeps for its whole life.
// Its JSON form is stored (the `kelno_run` member of a State grain), so it is
// a format: every object's keys in byte order, optional members written as
// the field tables say, and a manifest read and written again gives the same
// text, hence the same grain address.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run::manifest {

// The subgraph effect a child run was started for, named by the child's own
// link: the records of the parent's journal may be erased by a principal
// with `delete` on the run's namespace, the link only by one with `delete`
// on the harness namespace, so the child stays its parent's child.
struct ParentLink {
  std::string run_id;
  std::string node;
  std::uint32_t attempt = 0;
};


// One pin per plan node: the exact tool and executor that node runs.
struct PinnedTool {
  std::string node;
  std::string tool_hash;
  std::string tool_name;
  std::string executor;  // host, client, decide, abstract, subgraph or memory
  std::optional<std::string> executor_uri;
  std::optional<std::string> runtime;
  std::optional<core::Json> runtime_limits;
  std::optional<core::Json> capabilities;
  std::optional<core::Json> read;
  std::optional<std::string> ask_kind;
  std::optional<core::Json> decide;
  friend bool operator==(const PinnedTool&, const PinnedTool&) = default;
};

// One optional limit per budget axis, in axis order. No max_supersteps means
// 1024 to the driver; the stored manifest keeps the none.
struct BudgetsSpec {
  std::optional<std::uint64_t> max_supersteps;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_usd_micros;
  std::optional<std::uint64_t> max_wall_ms;
  std::optional<std::uint64_t> max_storage_bytes;
  std::optional<std::uint64_t> max_effects;
  std::optional<std::uint64_t> max_tool_calls;
  friend bool operator==(const BudgetsSpec&, const BudgetsSpec&) = default;

  core::Json serialize() const;
};

// The tool-calling model a run started under; two pins match only when all
// five fields are equal.
struct LlmPin {
  std::string provider;
  std::string model;
  std::optional<std::string> region;
  std::optional<std::string> tag;
  std::optional<std::string> profile;
  friend bool operator==(const LlmPin&, const LlmPin&) = default;
};

struct EnginePin {
  std::string version;
  std::uint32_t scheduler_epoch = 0;
  friend bool operator==(const EnginePin&, const EnginePin&) = default;
};

struct DeciderPin {
  std::string describe;
  bool calibrated = false;
  friend bool operator==(const DeciderPin&, const DeciderPin&) = default;
};

struct ForkBase {
  std::string base_run;
  std::string base_checkpoint;
  std::uint64_t base_superstep = 0;
  friend bool operator==(const ForkBase&, const ForkBase&) = default;
};

struct RunManifest {
  std::string run_id;
  std::string plan_hash;
  std::string principal;
  std::vector<PinnedTool> pinned;  // plan node order
  BudgetsSpec budgets;
  std::optional<std::int64_t> ask_ttl_sec;
  std::string redaction = "none";
  core::Json input;
  std::optional<std::uint32_t> llm_max_tokens;
  std::optional<std::uint32_t> max_effects_per_attempt;
  std::optional<std::uint64_t> llm_tool_result_chars;
  std::optional<std::uint64_t> llm_context_tokens;
  std::map<std::string, std::string> reducers;  // state key -> reducer name
  std::optional<ForkBase> fork_of;
  std::optional<std::string> initiator;
  std::optional<LlmPin> llm;
  std::optional<EnginePin> engine;
  std::optional<std::string> input_ref;
  std::optional<std::string> harness_ns;
  bool allow_confirmation_asks = false;
  std::optional<DeciderPin> decider;
  friend bool operator==(const RunManifest&, const RunManifest&) = default;

  core::Json serialize() const;
  // Members are read in key order; the first value that does not fit wins
  // over any missing key.
  static core::JsonResult<RunManifest> deserialize(const core::Json& value);
};

core::JsonResult<PinnedTool> read_pinned_tool(const core::Json& value);
core::JsonResult<BudgetsSpec> read_budgets(const core::Json& value);
core::Json pinned_tool_to_json(const PinnedTool& pin);

// This build's engine pin: version "1.12.1", scheduler epoch 1.
EnginePin current_engine();

}  // namespace kelno::run::manifest
