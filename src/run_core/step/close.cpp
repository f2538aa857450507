// The close of a superstep, always in this order: fan-out of `$send`
// entries into send tasks, merge of the outputs into the context, edge
// outcomes of the completed nodes, dead-path propagation, checkpoint.
#include "run_core/step/ops.hpp"
#include "run_core/step/step.hpp"

namespace kelno::run_core::step {
namespace {

// The `$send` entries of one finished output. `parent` is the path new task keys are built under:
// empty for a plan node, the task's own key for a send task.
struct SpawnRequest {
  std::string parent;
  std::size_t spawner = 0;
  std::vector<core::Json> entries;
};

struct Target {
  std::size_t node = 0;
  core::Json input;
};

// Marks the spawning node as failed, not the node it tried to reach.
void spawner_failure(SchedulerState& state, std::size_t spawner, const std::string& message) {
  state.node_state.set(spawner, NodeState::DoneFailed);
  record_failure(state, spawner, "ExecutorError: " + message);
}

bool can_be_sent_to(const NodeExecutor& executor) {
  return std::holds_alternative<NodeExecutor::Host>(executor.value) ||
         std::holds_alternative<NodeExecutor::Abstract>(executor.value) ||
         std::holds_alternative<NodeExecutor::MemoryRead>(executor.value) ||
         std::holds_alternative<NodeExecutor::Decide>(executor.value);
}

// The request's targets, or the refusal message.
std::expected<std::vector<Target>, std::string> validate(const StepEnv& env, const SpawnRequest& request) {
  // The cap is checked before anything is reserved or looked up. One bad entry refuses the whole
  // request, so a spawner never gets only the valid part of its list.
  if (request.entries.size() > kMaxSendEntries)
    return std::unexpected("$send spawns " + std::to_string(request.entries.size()) + " tasks (cap " +
                           std::to_string(kMaxSendEntries) + ")");
  const PlanGraph& plan = *env.plan;
  std::vector<Target> out;
  out.reserve(request.entries.size());
  for (const core::Json& entry : request.entries) {
    const core::Json* name = nullptr;
    if (entry.is_object())
      if (auto it = entry.find("node"); it != entry.end() && it->is_string()) name = &*it;
    if (name == nullptr)
      return std::unexpected(std::string("$send entries must be {\"node\": \"<name>\", \"input\": …}"));
    const std::string& id = name->get_ref<const std::string&>();
    const std::optional<std::size_t> found = plan.node_index(id);
    if (!found) return std::unexpected("$send targets unknown node '" + id + "'");
    const std::size_t target = *found;
    if (!can_be_sent_to(env.executors[target]))
      return std::unexpected("$send target '" + id + "' is not a Host tool, abstract node, memory read or decision node");
    if (target == request.spawner) return std::unexpected("$send target '" + id + "' is the spawner itself");
    auto input = entry.find("input");
    // A missing input becomes an empty object, while an explicit null is passed on as null.
    out.push_back({target, input == entry.end() ? core::Json::object() : *input});
  }
  return out;
}

// Works in two passes: first every request is collected and validated, then the accepted ones are
// queued. A refused request fails its own spawner and leaves the others in place.
void fan_out(const StepEnv& env, SchedulerState& state, Phase::Open& open) {
  std::vector<SpawnRequest> requests;
  for (auto& [node, output] : open.results)
    if (auto entries = take_send(output)) requests.push_back({"", node, std::move(*entries)});
  for (auto& [path, output] : open.send_results)
    if (auto entries = take_send(output)) {
      auto task = state.send_tasks.find(path);
      const std::size_t spawner = task == state.send_tasks.end() ? 0 : task->second.node_idx;
      requests.push_back({path, spawner, std::move(*entries)});
    }

  // Points into `requests`, which must not grow from here on, or the pointers would dangle.
  std::vector<std::pair<const SpawnRequest*, std::vector<Target>>> accepted;
  for (const SpawnRequest& request : requests) {
    auto targets = validate(env, request);
    if (!targets)
      spawner_failure(state, request.spawner, targets.error());
    else
      accepted.emplace_back(&request, std::move(*targets));
  }

  for (auto& [request, targets] : accepted) {
    for (Target& target : targets) {
      // The counter lives in the state and is kept per parent path, so ordinals run on across
      // supersteps. Plan nodes all share the empty parent: if two of them spawn two tasks each,
      // the first keys are "/0000" to "/0003".
      std::uint32_t& counter = state.spawn_counter[request->parent];
      if (counter >= kMaxSpawnsPerPath) {
        spawner_failure(state, request->spawner,
                        "spawn ordinal space exhausted under '" + request->parent + "' (9999 max per parent)");
        // Stops the whole fan-out, including requests not reached yet; tasks queued before this
        // point stay in the state.
        return;
      }
      const std::string path = task_key(request->parent, counter);
      counter += 1;
      state.send_tasks.insert_or_assign(path, SendTask{target.node, std::move(target.input), 0, SendTaskState::Queued});
      // The plan node counts as dispatched as soon as a task for it is queued, although the task
      // itself still waits with attempt 0.
      state.node_state.set(target.node, NodeState::Dispatched);
      open.record.spawns.push_back({path, target.node});
    }
  }
}

// An object output is spread over the context key by key; another value goes under the node's
// name. From node "a", {"x": 1} sets x, while 7 sets a. A null output adds nothing.
void merge_one(const StepEnv& env, SchedulerState& state, std::size_t node, const core::Json& output) {
  if (output.is_null() || !state.context.json().is_object()) return;
  auto put = [&](const std::string& key, const core::Json& value) {
    const core::Json& context = state.context.json();
    auto it = context.find(key);
    const core::Json* current = it == context.end() ? nullptr : &*it;
    // The reducer gets the current value, or a null pointer for a new key. Without a reducer the
    // later writer wins. The merged value is complete before the context is changed, as `current`
    // points into it.
    core::Json merged = env.reduce ? env.reduce(key, current, value) : value;
    state.context.set(key, std::move(merged));
  };
  if (output.is_object()) {
    for (auto it = output.begin(); it != output.end(); ++it) put(it.key(), *it);
  } else {
    put(env.plan->nodes[node], output);
  }
}

// Plan node outputs go in before send task outputs, so for the same key the reducer sees them in
// that order. A task's output is merged as an output of the node it ran on.
void merge(const StepEnv& env, SchedulerState& state, const Phase::Open& open) {
  for (const auto& [node, output] : open.results) merge_one(env, state, node, output);
  for (const auto& [path, output] : open.send_results) {
    auto task = state.send_tasks.find(path);
    if (task != state.send_tasks.end()) merge_one(env, state, task->second.node_idx, output);
  }
}

// Starts a new generation of a finished node that a fired edge reaches again, as in a loop.
void re_arm(const PlanGraph& plan, SchedulerState& state, std::size_t target, std::size_t deciding_edge) {
  state.node_gen.set(target, state.node_gen[target] + 1);
  state.node_state.set(target, NodeState::Waiting);
  // The attempt counter itself is not reset; the base remembers where this generation begins.
  state.attempt_base.set(target, state.attempt[target]);
  state.in_res.clear(target);
  for (std::size_t e : plan.in_edges[target]) {
    if (e == deciding_edge) continue;
    // A source that has already finished will not decide its edge for this generation, so the edge
    // is settled as dead and the node does not wait for it. Edges from unfinished sources stay
    // open. In a loop S -> A -> B -> A, the edge from S is dead and the one from B fires.
    if (is_finished(state.node_state[plan.edges[e].from])) state.in_res.resolve(target, e, EdgeRes::Dead);
  }
  state.in_res.resolve(target, deciding_edge, EdgeRes::Fired);
}

// Decides the out-edges of plan nodes in `results`; send task results are merged but decide no
// edges. Conditions read the context after the merge.
void decide_edges(const StepEnv& env, SchedulerState& state, Phase::Open& open) {
  const PlanGraph& plan = *env.plan;
  for (const auto& [node, output] : open.results) {
    for (std::size_t e : plan.out_edges[node]) {
      const PlanEdge& edge = plan.edges[e];
      const core::Json& context = state.context.json();
      EdgeOutcome outcome;
      // The cycle limit is tested before the condition, so an exhausted edge is not evaluated.
      // With a limit of 2 the edge can fire at counts 0 and 1, and is exhausted at 2.
      if (edge.max_cycles && state.edge_fired[e] >= *edge.max_cycles) {
        outcome = EdgeOutcome::CycleExhausted;
      } else if (edge.cond && !(env.eval ? env.eval(edge, context) : builtin_eval(edge, context))) {
        outcome = EdgeOutcome::CondFalse;
      } else {
        outcome = EdgeOutcome::Fired;
        state.edge_fired.set(e, state.edge_fired[e] + 1);
      }
      const std::size_t t = edge.to;
      const bool fired = outcome == EdgeOutcome::Fired;
      if (!is_finished(state.node_state[t])) {
        state.in_res.resolve(t, e, fired ? EdgeRes::Fired : EdgeRes::Dead);
        refresh_readiness(plan, state, t);
      } else if (fired) {
        re_arm(plan, state, t, e);
        refresh_readiness(plan, state, t);
      }
      // Recorded after a possible re-arm, so the generation is the one the edge counted for.
      open.record.edges.push_back({e, state.node_gen[t], outcome});
    }
  }
}

// Repeats until a full round changes nothing. This ends because an edge already resolved at its
// target is skipped. If node 5 kills node 2, node 2 lies behind the scan and is handled in the
// next round.
void propagate_dead(const PlanGraph& plan, SchedulerState& state, Phase::Open& open) {
  bool changed = true;
  while (changed) {
    changed = false;
    // Looked up afresh after each node: one made dead on the way is still
    // passed in this round when it comes later.
    const std::size_t count = plan.nodes.size();
    for (std::size_t n = next_node_in(state, NodeState::Dead, 0); n < count;
         n = next_node_in(state, NodeState::Dead, n + 1)) {
      for (std::size_t e : plan.out_edges[n]) {
        const std::size_t t = plan.edges[e].to;
        if (state.node_state[t] != NodeState::Waiting || state.in_res[t].contains(e)) continue;
        state.in_res.resolve(t, e, EdgeRes::Dead);
        open.record.edges.push_back({e, state.node_gen[t], EdgeOutcome::DeadPath});
        refresh_readiness(plan, state, t);
        changed = true;
      }
    }
  }
}

}  // namespace

void close_superstep(const StepEnv& env, SchedulerState& state, Commands& commands, CheckpointForms& forms) {
  // The phase must be Open here. Its contents are moved out and the phase set to Idle, so the form
  // taken at the end already shows the superstep as closed.
  Phase::Open open = std::move(std::get<Phase::Open>(state.phase.value));
  state.phase = Phase::Idle{};
  if (!state.failed && !state.cancel) fan_out(env, state, open);
  // Outputs are merged even after a failure or a cancel, so finished work still reaches the
  // context.
  merge(env, state, open);
  // The flags are read again because fan_out may have recorded a failure since the first test.
  if (!state.failed && !state.cancel) {
    decide_edges(env, state, open);
    propagate_dead(*env.plan, state, open);
  }
  open.record.clock_close_ms = state.clock_ms;
  // Both running intervals are added up and cleared before the form is taken, so a state restored
  // from it does not count them twice.
  if (state.wall_open) state.spent.wall_ms += ms_since(state.clock_ms, *state.wall_open);
  state.wall_open.reset();
  if (state.paused_at) state.elapsed_ms += ms_since(state.clock_ms, *state.paused_at);
  state.paused_at.reset();
  // The state must not change after this take, or the checkpoint would lag behind it.
  commands.push_back(Command::Checkpoint{state.superstep, forms.take(state), std::move(open.record)});
}

}  // namespace kelno::run_core::step
