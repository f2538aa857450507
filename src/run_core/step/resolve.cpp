// Applying one effect's result to the state, and the asks a subgraph node
// adopts from a child run that parked on people.
#include "run_core/abstract_flow.hpp"
#include "run_core/ask.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

// ExecutorError and Timeout earn another attempt for every effect kind, a failed schema check only
// for Llm. A cause not listed here is final.
bool retryable(FailCause cause, EffectKind kind) {
  switch (cause) {
    case FailCause::Timeout:
    case FailCause::ExecutorError: return true;
    case FailCause::SchemaValidationFailed: return kind == EffectKind::Llm;
    default: return false;
  }
}

// The asks a parked child run handed up, when the output carries a
// non-empty, well-formed list of them.
std::optional<std::vector<Ask>> parked_asks(const core::Json& output) {
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("$parked_asks");
  if (it == output.end()) return std::nullopt;
  auto asks = read_asks(core::BufferedJson::from_json(*it));
  // An empty list counts as no asks. Parking on it would leave the node in AwaitingClient with no
  // pending ask whose answer could move it on.
  if (!asks || asks->empty()) return std::nullopt;
  return std::move(*asks);
}

std::string failure_text(const EffectOutcome::Failure& f) {
  return std::string(fail_cause_name(f.cause)) + ": " + f.detail;
}

}  // namespace

// Settles one outcome by trying its possible owners in order: an abstract flow on the same node
// and task path, then a send task, then the plain node. The order matters, because a flow can run
// inside a send task, and its inner effects must not settle the task itself.
void resolve_effect(const StepEnv& env, SchedulerState& state, const JournalKey& key, const EffectOutcome& outcome) {
  const PlanGraph& plan = *env.plan;
  const auto node = plan.node_index(key.node);
  if (!node) return;
  auto* open = std::get_if<Phase::Open>(&state.phase.value);
  // Erasing the key is the duplicate guard. A second outcome for the same key finds nothing to
  // erase and returns before any usage is charged, as does an outcome that arrives while the phase
  // is not Open.
  if (open == nullptr || open->outstanding.erase(key) == 0) return;

  const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value);
  const auto* failed = std::get_if<EffectOutcome::Failure>(&outcome.value);
  // Usage is charged before routing, so attempts that are later retried count too. The failure
  // pointer is read whenever there is no success, so the outcome must hold one of the two.
  state.spent.storage_bytes += ok ? ok->usage.journal_bytes : failed->journal_bytes;
  state.spent.journal_grains += 2;
  if (ok) {
    state.spent.input_tokens += ok->usage.input_tokens;
    state.spent.output_tokens += ok->usage.output_tokens;
    state.spent.usd_micros += ok->usage.usd_micros;
  }
  if (auto flow = state.abstract_flows.find(flow_key(*node, key.task_path)); flow != state.abstract_flows.end()) {
    if (key.kind == EffectKind::Llm) {
      handle_llm_outcome(env, state, *node, key.task_path, outcome);
      return;
    }
    // A decision is matched by its effect_seq, whichever alternative is held. An outcome that
    // matches neither the decision nor a pending tool falls through to the handling below.
    if (const auto& deciding = flow->second.deciding) {
      const std::uint32_t seq = std::visit([](const auto& d) { return d.effect_seq; }, deciding->value);
      if (seq == key.effect_seq) {
        handle_flow_decide(env, state, *node, key.task_path, outcome);
        return;
      }
    }
    if (flow->second.pending_tools.contains(key.effect_seq)) {
      handle_flow_tool_outcome(env.llm_tool_result_chars, state, *node, key.task_path, key.effect_seq, outcome);
      return;
    }
  }

  if (!key.task_path.empty()) {
    auto it = state.send_tasks.find(key.task_path);
    if (it == state.send_tasks.end() || it->second.state == SendTaskState::Done) return;
    SendTask& task = it->second;
    if (ok) {
      settle_send_task(state, key.task_path, ok->value);
      return;
    }
    // With retries at 2, a failure at attempt 1 or 2 puts the task back to Queued and one at
    // attempt 3 is final. Once a cancel is set nothing is requeued.
    if (retryable(failed->cause, key.kind) && task.attempt <= plan.retries[task.node_idx] && !state.cancel) {
      task.state = SendTaskState::Queued;
      return;
    }
    task.state = SendTaskState::Done;
    state.node_state.set(task.node_idx, NodeState::DoneFailed);
    record_failure(state, task.node_idx, failure_text(*failed) + " (task " + key.task_path + ")");
    return;
  }

  const std::size_t n = *node;
  if (is_finished(state.node_state[n])) return;
  if (ok) {
    // A subgraph that succeeded with parked asks has not produced its result yet, so nothing goes
    // into results and the node waits instead.
    if (std::holds_alternative<NodeExecutor::Subgraph>(env.executors[n].value))
      if (auto asks = parked_asks(ok->value)) {
        park_bubbled(state, n, key, std::move(*asks));
        return;
      }
    state.node_state.set(n, NodeState::DoneOk);
    open->results.insert_or_assign(n, ok->value);
    return;
  }
  // Only attempts since attempt_base count. With attempt 7, base 5 and retries 2 the difference is
  // 2 and the node becomes Ready again; at attempt 8 it is 3 and the node fails.
  const std::uint32_t generation_attempts = state.attempt[n] - state.attempt_base[n];
  if (retryable(failed->cause, key.kind) && !state.cancel && generation_attempts <= plan.retries[n]) {
    state.node_state.set(n, NodeState::Ready);
    return;
  }
  state.node_state.set(n, NodeState::DoneFailed);
  record_failure(state, n, failure_text(*failed));
}

void park_bubbled(SchedulerState& state, std::size_t node, const JournalKey& key, std::vector<Ask> asks) {
  std::vector<JournalKey> earlier;
  // Keys are gathered first because drop_bubble erases from the map walked here. A key shared by
  // several asks is gathered repeatedly, and the later drops find nothing.
  for (const auto& [id, pending] : state.pending_asks)
    if (pending.node_idx == node) earlier.push_back(pending.key);
  for (const JournalKey& k : earlier) drop_bubble(state, k);
  JournalKey next = key;
  // The finished key has already left outstanding, so the wait needs a fresh one: effect_seq 3
  // parks under 4. All asks of the batch share it, and it must be outstanding or resolve_effect
  // would ignore the answer.
  next.effect_seq += 1;
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) open->outstanding.insert(next);
  state.node_state.set(node, NodeState::AwaitingClient);
  for (Ask& ask : asks) {
    // The id is copied out before the ask is moved into its entry.
    std::string id = ask.tool_call_id;
    state.pending_asks.insert_or_assign(std::move(id), PendingAsk{next, node, std::move(ask)});
  }
}

// Forgets every ask parked under the key, announced or not. The key stays in outstanding, which
// lets a redispatch reuse it.
void drop_bubble(SchedulerState& state, const JournalKey& key) {
  std::vector<std::string> ids;
  for (const auto& [id, pending] : state.pending_asks)
    if (pending.key == key) ids.push_back(id);
  for (const std::string& id : ids) {
    state.pending_asks.erase(id);
    state.announced_asks.erase(id);
  }
}

}  // namespace kelno::run_core::step
