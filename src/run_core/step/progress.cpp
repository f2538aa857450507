// The superstep loop and the operations that put effects into the world.
#include <cassert>
#include <cstring>

#include "run_core/step/ops.hpp"
#include "run_core/step/step.hpp"

namespace kelno::run_core::step {
namespace {

// Collects the indices up front, ascending, because dispatching changes the very states this scan
// reads.
std::vector<std::size_t> ready_nodes(const SchedulerState& state) {
  std::vector<std::size_t> out;
  const std::size_t count = state.node_state.size();
  for (std::size_t n = next_node_in(state, NodeState::Ready, 0); n < count;
       n = next_node_in(state, NodeState::Ready, n + 1))
    out.push_back(n);
  return out;
}

// Copies the paths rather than the tasks, as dispatch_send_task looks each task up again and moves
// it out of Queued.
std::vector<std::string> queued_tasks(const SchedulerState& state) {
  std::vector<std::string> out;
  for (const auto& [path, task] : state.send_tasks)
    if (task.state == SendTaskState::Queued) out.push_back(path);
  return out;
}

// The first used-up axis, in the order supersteps, wall time, tokens, cost,
// storage, effects, tool calls. A limit of n allows exactly n.
std::optional<BudgetAxis> used_up(const StepEnv& env, const Spent& spent) {
  // An axis without a limit is never used up. With a limit of 5, a use of 4 passes and 5 stops the
  // run.
  auto over = [](std::uint64_t used, const std::optional<std::uint64_t>& limit) { return limit && used >= *limit; };
  if (spent.supersteps >= env.max_supersteps) return BudgetAxis::Supersteps;
  if (over(spent.wall_ms, env.max_wall_ms)) return BudgetAxis::WallMs;
  if (over(spent.input_tokens + spent.output_tokens, env.max_tokens)) return BudgetAxis::Tokens;
  if (over(spent.usd_micros, env.max_usd_micros)) return BudgetAxis::Usd;
  if (over(spent.storage_bytes, env.max_storage_bytes)) return BudgetAxis::Storage;
  // Integer division rounds down, so 7 grains count as 3 effects.
  if (over(spent.journal_grains / 2, env.max_effects)) return BudgetAxis::Effects;
  if (over(spent.tool_calls, env.max_tool_calls)) return BudgetAxis::ToolCalls;
  return std::nullopt;
}

// True when every outstanding effect is a question to a person.
bool waits_only_for_people(const SchedulerState& state, const Phase::Open& open) {
  // Without this check an empty outstanding set would pass the loop below and count as waiting for
  // people.
  if (state.pending_asks.empty()) return false;
  // Asks are filed by id, not by journal key, so each outstanding key is searched for among them.
  // One key without an ask, such as a running tool, makes the answer false.
  for (const JournalKey& key : open.outstanding) {
    bool asked = false;
    for (const auto& [id, pending] : state.pending_asks)
      if (pending.key == key) {
        asked = true;
        break;
      }
    if (!asked) return false;
  }
  return true;
}

void park(SchedulerState& state, Commands& commands, CheckpointForms& forms) {
  // Banks the wall time up to now and marks where the pause began. Opened at 2000 and parked at
  // 5000, the superstep adds 3000. As wall_open is then cleared, parking again while it is still
  // empty adds nothing and leaves paused_at at 5000.
  if (state.wall_open) {
    state.spent.wall_ms += ms_since(state.clock_ms, *state.wall_open);
    state.paused_at = state.clock_ms;
  }
  state.wall_open.reset();
  std::vector<Ask> fresh;
  // Only asks not yet announced go out, so a step that ends with the same questions open emits
  // neither a second checkpoint nor a repeated raise.
  for (const auto& [id, pending] : state.pending_asks)
    if (!state.announced_asks.contains(id)) fresh.push_back(pending.ask);
  if (fresh.empty()) return;
  // The ids are marked before forms.take reads the state below; taken earlier, the checkpoint
  // would be built from a state in which these asks still count as unannounced.
  for (const Ask& ask : fresh) state.announced_asks.insert(ask.tool_call_id);
  // Works on a copy: the superstep stays open, and its own record must not receive this closing
  // time.
  DecisionRecord record = std::get<Phase::Open>(state.phase.value).record;
  record.clock_close_ms = state.clock_ms;
  commands.push_back(Command::Checkpoint{state.superstep, forms.take(state), std::move(record)});
  commands.push_back(Command::RaiseAsks{std::move(fresh)});
}

// One pass with a superstep open; false when the loop must return.
bool open_pass(const StepEnv& env, SchedulerState& state, Commands& commands, CheckpointForms& forms) {
  // Once the run is canceled or exhausted nothing new is dispatched, but effects already
  // outstanding still hold the superstep open.
  const bool held = state.cancel || state.exhausted;
  if (!held)
    for (const auto& [node, path] : flow_owners(state)) drive_flow(env, state, node, path, commands);
  // Each kind of work returns true after dispatching, so the loop comes back and looks again.
  // Queued tasks therefore wait for a pass in which no node is ready, and closing waits until
  // neither is left.
  if (auto ready = ready_nodes(state); !ready.empty() && !held) {
    EffectInput context;
    for (std::size_t n : ready) dispatch_node(env, state, n, commands, context);
    return true;
  }
  if (auto queued = queued_tasks(state); !queued.empty() && !held) {
    for (const std::string& path : queued) dispatch_send_task(env, state, path, commands);
    return true;
  }
  auto* open = std::get_if<Phase::Open>(&state.phase.value);
  assert(open != nullptr && "progress_open requires Phase::Open");
  // Also reached when held with ready nodes left over: they stay undispatched and the superstep
  // closes around them.
  if (open->outstanding.empty()) {
    close_superstep(env, state, commands, forms);
    return true;
  }
  const bool all_asks = waits_only_for_people(state, *open);
  // A canceled run still waits for effects that are not questions. Once only questions remain they
  // are dropped, since no answer is needed any more, and the superstep can close.
  if (state.cancel) {
    if (!all_asks) return false;
    open->outstanding.clear();
    state.pending_asks.clear();
    state.announced_asks.clear();
    close_superstep(env, state, commands, forms);
    return true;
  }
  if (all_asks) park(state, commands, forms);
  return false;
}

// One pass between supersteps; false when the loop must return.
bool idle_pass(const StepEnv& env, SchedulerState& state, Commands& commands, bool pause_requested) {
  const PlanGraph& plan = *env.plan;
  // The order of these three checks decides the outcome when several hold: a canceled run that
  // also failed ends as Canceled.
  if (state.cancel) {
    finish(state, commands, RunOutcome::Canceled{state.cancel->first, state.cancel->second});
    return false;
  }
  if (state.exhausted) {
    finish(state, commands, RunOutcome::BudgetExhausted{*state.exhausted});
    return false;
  }
  if (state.failed) {
    finish(state, commands, RunOutcome::Failed{plan.nodes[state.failed->first], state.failed->second});
    return false;
  }
  const auto ready = ready_nodes(state);
  const auto queued = queued_tasks(state);
  const auto flows = flow_owners(state);
  if (ready.empty() && queued.empty() && flows.empty()) {
    // Before the first superstep, with node 0 still waiting, the run has not begun; finishing here
    // would report it as stalled.
    if (state.superstep == 0 && state.node_state[0] == NodeState::Waiting) return false;
    for (NodeState s : state.node_state)
      if (s == NodeState::Dispatched || s == NodeState::AwaitingClient) return false;
    // One terminal node that is DoneOk is enough to complete the run, even if the others ended
    // otherwise.
    bool completed = false;
    for (std::size_t t : plan.terminals()) completed = completed || state.node_state[t] == NodeState::DoneOk;
    if (completed)
      finish(state, commands, RunOutcome::Completed{});
    else
      finish(state, commands, RunOutcome::Stalled{stalled_culprit(plan, state)});
    return false;
  }
  // Checked only when there is work left, so a run that does its last work in superstep 10 of 10
  // completes instead of ending as exhausted.
  if (auto axis = used_up(env, state.spent)) {
    finish(state, commands, RunOutcome::BudgetExhausted{*axis});
    return false;
  }
  // A pause takes effect only between supersteps, and after the outcomes above: an open superstep
  // runs on, and a run with nothing left still finishes.
  if (pause_requested) return false;

  state.superstep += 1;
  state.spent.supersteps += 1;
  std::optional<std::uint64_t> resumed_at;
  // Paused at 5000 and resumed at 8000, the run adds 3000 to elapsed_ms and records 8000 as
  // resumed_at.
  if (state.paused_at) {
    state.elapsed_ms += ms_since(state.clock_ms, *state.paused_at);
    resumed_at = state.clock_ms;
  }
  state.paused_at.reset();
  state.wall_open = state.clock_ms;
  Phase::Open open;
  open.record.superstep = state.superstep;
  open.record.clock_open_ms = state.clock_ms;
  open.record.resumed_at = resumed_at;
  // The phase must be open before the dispatches below, because dispatch_node emits nothing for a
  // tool or client node without it.
  state.phase = std::move(open);
  // The inbox is delivered before any dispatch, so the inputs of this superstep carry it. A
  // context that is not an object cannot hold it, and the messages then stay in the inbox.
  if (state.context.json().is_object()) {
    if (!state.inbox.empty()) {
      core::Json messages = core::Json::array();
      for (core::Json& m : state.inbox) messages.push_back(std::move(m));
      state.context.set("$inbox", std::move(messages));
      state.inbox.clear();
    } else {
      // Removes the messages of an earlier superstep, which would otherwise be seen again.
      state.context.erase("$inbox");
    }
  }
  EffectInput context;
  for (std::size_t n : ready) dispatch_node(env, state, n, commands, context);
  for (const std::string& path : queued) dispatch_send_task(env, state, path, commands);
  for (const auto& [node, path] : flows) drive_flow(env, state, node, path, commands);
  return true;
}

}  // namespace

std::size_t next_node_in(const SchedulerState& state, NodeState wanted, std::size_t from) {
  // The byte scan below finds the right index only while one state fills exactly one byte.
  static_assert(sizeof(NodeState) == 1);
  const std::size_t count = state.node_state.size();
  // Lets callers continue with n + 1 after the last node. With 5 nodes and hits at 1 and 4, the
  // calls from 0, 2 and 5 return 1, 4 and 5.
  if (from >= count) return count;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a byte view of byte-sized states
  const auto* states = reinterpret_cast<const unsigned char*>(state.node_state.items().data());
  const void* hit = std::memchr(states + from, static_cast<unsigned char>(wanted), count - from);
  return hit == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - states);
}

void progress(const StepEnv& env, SchedulerState& state, Commands& commands, bool pause_requested,
              CheckpointForms& forms) {
  while (true) {
    if (std::holds_alternative<Phase::Finished>(state.phase.value)) return;
    const bool again = std::holds_alternative<Phase::Open>(state.phase.value)
                           ? open_pass(env, state, commands, forms)
                           : idle_pass(env, state, commands, pause_requested);
    if (!again) return;
  }
}

JournalKey dispatch_key(const StepEnv& env, const SchedulerState& state, std::size_t node,
                        std::string_view task_path, std::uint32_t attempt) {
  return JournalKey{state.run_id, std::string(task_path), env.plan->nodes[node], attempt, 0, EffectKind::Tool};
}

void dispatch_node(const StepEnv& env, SchedulerState& state, std::size_t node, Commands& commands,
                   EffectInput& context) {
  // Raised before the key is built, so a repeated dispatch of the same node gets a journal key of
  // its own.
  state.attempt.set(node, state.attempt[node] + 1);
  const NodeExecutor& executor = env.executors[node];
  if (std::holds_alternative<NodeExecutor::Abstract>(executor.value)) {
    // A model-driven node emits no command here; start_flow takes over with the context as its
    // input.
    state.node_state.set(node, NodeState::Dispatched);
    start_flow(env, state, node, "", state.context.json(), commands);
    return;
  }
  auto* open = std::get_if<Phase::Open>(&state.phase.value);
  if (open == nullptr) return;
  JournalKey key = dispatch_key(env, state, node, "", state.attempt[node]);
  open->outstanding.insert(key);
  open->record.dispatched.push_back({node, state.attempt[node]});
  if (!context) context = state.context.share();
  // The intent is appended before the dispatch, so the journal command for an effect precedes the
  // effect in the list.
  commands.push_back(Command::Intent{state.superstep, state.clock_ms, executor, context, key});
  // A client node gets an intent but no dispatch. It becomes a pending ask, which park raises once
  // nothing but questions is outstanding.
  if (const auto* client = std::get_if<NodeExecutor::Client>(&executor.value)) {
    state.node_state.set(node, NodeState::AwaitingClient);
    const std::string id = key.tool_call_id();
    std::optional<std::int64_t> expires;
    if (env.ask_ttl_sec) expires = ask_expiry(state.clock_ms, static_cast<std::int64_t>(*env.ask_ttl_sec));
    Ask ask{id, env.plan->nodes[node], client->tool_name, state.context.json(), expires, client->approval};
    state.pending_asks.insert_or_assign(id, PendingAsk{std::move(key), node, std::move(ask)});
    return;
  }
  state.node_state.set(node, NodeState::Dispatched);
  commands.push_back(Command::Dispatch{executor, context, std::move(key)});
}

void dispatch_send_task(const StepEnv& env, SchedulerState& state, const std::string& task_path,
                        Commands& commands) {
  auto it = state.send_tasks.find(task_path);
  if (it == state.send_tasks.end()) return;
  SendTask& task = it->second;
  task.attempt += 1;
  task.state = SendTaskState::Running;
  const std::size_t node = task.node_idx;
  const std::uint32_t attempt = task.attempt;
  // A copy, so the task keeps its input after this attempt.
  core::Json input = task.input;
  const NodeExecutor& executor = env.executors[node];
  if (std::holds_alternative<NodeExecutor::Abstract>(executor.value)) {
    start_flow(env, state, node, task_path, std::move(input), commands);
    return;
  }
  JournalKey key = dispatch_key(env, state, node, task_path, attempt);
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) {
    open->outstanding.insert(key);
    open->record.task_dispatched.push_back({task_path, attempt});
  }
  EffectInput shared = effect_input(std::move(input));
  commands.push_back(Command::Intent{state.superstep, state.clock_ms, executor, shared, key});
  commands.push_back(Command::Dispatch{executor, std::move(shared), std::move(key)});
}

void emit_effect(NodeExecutor executor, SchedulerState& state, std::size_t node, std::string_view task_path,
                 JournalKey key, core::Json input, Commands& commands) {
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) {
    open->outstanding.insert(key);
    // Only the first effect of an attempt enters the superstep's record; later ones of the same
    // attempt are merely outstanding.
    if (key.effect_seq == 0) {
      if (task_path.empty())
        open->record.dispatched.push_back({node, key.attempt});
      else
        open->record.task_dispatched.push_back({std::string(task_path), key.attempt});
    }
  }
  EffectInput shared = effect_input(std::move(input));
  commands.push_back(Command::Intent{state.superstep, state.clock_ms, executor, shared, key});
  commands.push_back(Command::Dispatch{std::move(executor), std::move(shared), std::move(key)});
}

void settle_send_task(SchedulerState& state, const std::string& task_path, core::Json output) {
  auto it = state.send_tasks.find(task_path);
  if (it == state.send_tasks.end()) return;
  it->second.state = SendTaskState::Done;
  const std::size_t node = it->second.node_idx;
  auto* open = std::get_if<Phase::Open>(&state.phase.value);
  if (open != nullptr) open->send_results.insert_or_assign(task_path, std::move(output));
  // The node is settled by its last task: with two tasks on one node, the first to finish returns
  // here.
  for (const auto& [path, task] : state.send_tasks)
    if (task.node_idx == node && task.state != SendTaskState::Done) return;
  // A node that has left Dispatched, for example by failing, must not be turned into a success by
  // a late task.
  if (state.node_state[node] != NodeState::Dispatched) return;
  state.node_state.set(node, NodeState::DoneOk);
  // The null stands in for a node without an output of its own; a result already present is kept.
  if (open != nullptr && !open->results.contains(node)) open->results.emplace(node, nullptr);
}

void refresh_readiness(const PlanGraph& plan, SchedulerState& state, std::size_t node) {
  if (state.node_state[node] != NodeState::Waiting) return;
  const auto& in_edges = plan.in_edges[node];
  if (in_edges.empty()) {
    state.node_state.set(node, NodeState::Dead);
    return;
  }
  const auto& res = state.in_res[node];
  for (std::size_t e : in_edges) {
    // In generation 0 back edges are not awaited, since a loop's first node would otherwise wait
    // for a result that only its own run can bring about.
    const bool awaited = state.node_gen[node] > 0 || !plan.back_edge[e];
    if (awaited && !res.contains(e)) return;
  }
  bool fired = false;
  // One fired edge suffices: of two resolved edges, one fired gives Ready and none gives Dead.
  // While an awaited edge is unresolved the node stays Waiting.
  for (std::size_t e : in_edges)
    if (auto it = res.find(e); it != res.end() && it->second == EdgeRes::Fired) fired = true;
  state.node_state.set(node, fired ? NodeState::Ready : NodeState::Dead);
}

std::optional<std::vector<core::Json>> take_send(core::Json& output) {
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("$send");
  if (it == output.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  core::Json value = std::move(*it);
  output.erase(it);
  std::vector<core::Json> entries;
  // [a, b] gives two entries, a lone null gives one, and an empty array gives a present but empty
  // list, unlike an output without the key.
  if (value.is_array()) {
    entries.reserve(value.size());
    for (core::Json& e : value) entries.push_back(std::move(e));
  } else {
    entries.push_back(std::move(value));
  }
  return entries;
}

void record_failure(SchedulerState& state, std::size_t node, std::string detail) {
  // The reported failure does not depend on the order in which nodes fail: after failures at 5, 2
  // and 7, node 2 is kept. A second failure of node 2 keeps the first detail.
  if (!state.failed || state.failed->first > node) state.failed = std::pair{node, std::move(detail)};
}

}  // namespace kelno::run_core::step
