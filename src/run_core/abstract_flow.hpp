#pragma once
// The persisted state of one model-driven node's tool-calling loop, kept in
// the scheduler state under its flow key: the node index in decimal, or the
// node index, "@" and the task key for a loop a `$send` task started.
//
// Invariant: every key of `pending_tools` and `round_results` is below
// `next_effect_seq`, since each was taken from it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/pending_tool_call.hpp"

namespace kelno::run_core {

// The flow's next step, carried out by the step machine's dispatching pass.
struct FlowNeed {
  struct NextTurn {
    friend bool operator==(const NextTurn&, const NextTurn&) = default;
  };
  struct Tools {
    std::vector<PendingToolCall> calls;  // in the model's order
    friend bool operator==(const Tools&, const Tools&) = default;
  };
  using Variant = std::variant<NextTurn, Tools>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, FlowNeed> && std::is_constructible_v<Variant, V>)
  FlowNeed(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
  friend bool operator==(const FlowNeed&, const FlowNeed&) = default;
};

struct AbstractFlow {
  std::vector<core::Json> messages;  // entry 0 is the opening user message
  std::uint32_t next_effect_seq = 0;
  std::map<std::uint32_t, PendingToolCall> pending_tools;
  std::map<std::uint32_t, core::Json> round_results;
  std::optional<FlowNeed> need;
  std::uint32_t unknown_strikes = 0;
  std::uint64_t last_prompt_tokens = 0;
  std::optional<FoldInFlight> folding;
  bool fold_forced = false;
  std::uint32_t folds = 0;
  std::optional<DecideInFlight> deciding;
  bool decide_fold_tried = false;
  std::optional<core::Json> offer;
  friend bool operator==(const AbstractFlow&, const AbstractFlow&) = default;
};

// "{node}" or "{node}@{task key}".
std::string flow_key(std::size_t node, std::string_view task_key);
// The node index and task key (empty for a node's own flow) of a flow key;
// nothing when the part before "@" is not a decimal index.
std::optional<std::pair<std::size_t, std::string_view>> split_flow_key(std::string_view key);

core::Json abstract_flow_to_json(const AbstractFlow& flow);
core::JsonResult<AbstractFlow> read_abstract_flow(const core::BufferedJson& value);

}  // namespace kelno::run_core
