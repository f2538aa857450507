#pragma once
// Everything the step machine knows about one run between two steps. The
// step machine takes a state by value with the plan and a batch of events
// and hands back the next state; nothing else changes a state.
//
// Checkpoints store the state's JSON form, and verification compares
// re-derived checkpoints byte for byte, so the form is deterministic: every
// object's keys in byte order, maps and sets ordered, numbers as written.
//
// Phase lifecycle: Idle (new) -> Open (a superstep opens) -> Idle (it closes)
// -> ... -> Finished(outcome), which is final.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/abstract_flow.hpp"
#include "run_core/budget_axis.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/edge_resolutions.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/noted_list.hpp"
#include "run_core/outcome.hpp"
#include "run_core/pending_ask.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/run_context.hpp"
#include "run_core/run_error.hpp"
#include "run_core/send_task.hpp"

namespace kelno::run_core {

// Dispatched and AwaitingClient are in flight; the last three are finished.
enum class NodeState : std::uint8_t { Waiting, Ready, Dispatched, AwaitingClient, DoneOk, DoneFailed, Dead };

inline bool is_finished(NodeState s) { return s > NodeState::AwaitingClient; }
std::string_view node_state_name(NodeState state);

struct Phase {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Open {
    std::set<JournalKey> outstanding;             // dispatched, result not yet back
    std::map<std::size_t, core::Json> results;    // outputs of nodes that succeeded
    std::map<std::string, core::Json> send_results;  // by task key
    DecisionRecord record;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Finished {
    RunOutcome outcome = RunOutcome::Completed{};
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  using Variant = std::variant<Idle, Open, Finished>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Phase> && std::is_constructible_v<Variant, V>)
  Phase(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  // Idle, the first alternative.
  Phase() = default;

  Variant value;
  friend bool operator==(const Phase&, const Phase&) = default;
};

struct Spent {
  std::uint64_t supersteps = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t usd_micros = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t journal_grains = 0;  // 2 per resolved effect; effects are half of it
  std::uint64_t tool_calls = 0;
  friend bool operator==(const Spent&, const Spent&) = default;
};

struct SchedulerState {
  std::string run_id;
  std::uint64_t superstep = 0;
  Phase phase;
  NotedList<std::uint32_t> node_gen;
  NotedList<NodeState> node_state;
  EdgeResolutions in_res;
  NotedList<std::uint32_t> edge_fired;
  NotedList<std::uint32_t> attempt;
  NotedList<std::uint32_t> attempt_base;
  RunContext context;
  Spent spent;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t clock_ms = 0;
  std::optional<std::uint64_t> wall_open;
  std::optional<std::uint64_t> paused_at;
  std::map<std::string, PendingAsk> pending_asks;     // by tool_call_id
  std::map<std::string, AbstractFlow> abstract_flows;  // by flow key
  std::map<std::string, SendTask> send_tasks;          // by task key
  std::map<std::string, std::uint32_t> spawn_counter;  // by spawner path
  std::set<std::string> announced_asks;
  std::vector<core::Json> inbox;
  std::uint64_t inputs_seen = 0;
  std::optional<std::pair<std::string, std::string>> cancel;  // by, reason
  std::optional<BudgetAxis> exhausted;
  std::optional<std::pair<std::size_t, std::string>> failed;  // node index, detail
  std::uint32_t folds = 0;

  // A fresh state for the plan: only its node and edge counts are read.
  static SchedulerState make(std::string_view run_id, const PlanGraph& plan);

  // A state read from outside must fit the plan before it is stepped:
  // per-node and per-edge arrays of the plan's lengths, and every node or
  // edge index it holds inside the plan. RUN-E010 otherwise.
  RunResult<void> check_fits(const PlanGraph& plan) const;

  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};

core::Json scheduler_state_to_json(const SchedulerState& state);

// The members of the checkpoint form, in key order, each written on its
// own: its value, or none when the form leaves it out.
struct StateFormMember {
  std::string_view key;
  std::optional<core::Json> (*write)(const SchedulerState& state);
};
std::span<const StateFormMember> state_form_members();
// One node's entry of "in_res".
core::Json in_res_to_json(const std::map<std::size_t, EdgeRes>& entries);
// The state of a checkpoint, read and checked against the plan it is to be
// stepped with; a state that does not read or does not fit is RUN-E010.
RunResult<SchedulerState> state_for_plan(const core::Json& checkpoint_state, const PlanGraph& plan);
// Reading does not compare the arrays with any plan; see check_fits.
core::JsonResult<SchedulerState> read_scheduler_state(const core::BufferedJson& value);
core::JsonResult<SchedulerState> read_scheduler_state(const core::Json& value);

core::Json spent_to_json(const Spent& spent);
core::JsonResult<Spent> read_spent(const core::BufferedJson& value);
core::Json phase_to_json(const Phase& phase);
core::JsonResult<Phase> read_phase(const core::BufferedJson& value);

}  // namespace kelno::run_core
