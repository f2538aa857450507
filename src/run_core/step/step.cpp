/*
 * Applies a batch of events to the scheduler state in order, then calls progress once with the
 * commands and any pause request gathered on the way. Finished effects and answered asks both end
 * in resolve_effect, while a redispatch appends its own commands directly. Later events in a batch
 * see the changes made by earlier ones, so their order matters.
 */
#include "run_core/step/step.hpp"

#include <algorithm>

#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

// The visitor's operators are const yet change the run, because its members are references to the
// state, commands and flag owned by step.
struct EventApplier {
  const StepEnv& env;
  SchedulerState& state;
  Commands& commands;
  bool& pause_requested;

  void operator()(const EventIn::Start& e) const {
    if (state.superstep != 0 || !std::holds_alternative<Phase::Idle>(state.phase.value)) return;
    // Input that is not an object is wrapped under "input", so 5 becomes {"input": 5}.
    state.context.assign(e.input.is_object() ? e.input : core::Json{{"input", e.input}});
    if (state.node_state[0] == NodeState::Waiting) state.node_state.set(0, NodeState::Ready);
  }
  // Time never moves back: with the clock at 500, an event carrying 300 leaves it at 500.
  void operator()(const EventIn::Clock& e) const { state.clock_ms = std::max(state.clock_ms, e.clock_ms); }
  void operator()(const EventIn::EffectDone& e) const { resolve_effect(env, state, e.key, e.outcome); }
  void operator()(const EventIn::AskAnswered& e) const {
    auto it = state.pending_asks.find(e.tool_call_id);
    if (it == state.pending_asks.end()) return;
    PendingAsk pending = std::move(it->second);
    state.pending_asks.erase(it);
    state.announced_asks.erase(e.tool_call_id);
    // Set before the call below, which may move the node on to a finished, ready or waiting state.
    // In the other order this line would overwrite that result.
    state.node_state.set(pending.node_idx, NodeState::Dispatched);
    resolve_effect(env, state, pending.key, e.outcome);
  }
  void operator()(const EventIn::Cancel& e) const {
    // The first cancel wins; later ones do not replace its author or reason.
    if (state.cancel || std::holds_alternative<Phase::Finished>(state.phase.value)) return;
    state.cancel = std::pair{e.by, e.reason};
  }
  void operator()(const EventIn::Redispatch& e) const {
    auto it = state.pending_asks.find(e.tool_call_id);
    if (it == state.pending_asks.end()) return;
    // Key and node are copied because drop_bubble erases the entry that the iterator points to.
    const JournalKey key = it->second.key;
    const std::size_t node = it->second.node_idx;
    drop_bubble(state, key);
    state.node_state.set(node, NodeState::Dispatched);
    const NodeExecutor& executor = env.executors[node];
    EffectInput context = state.context.share();
    // The intent goes out ahead of the dispatch and carries the same key, which is still
    // outstanding, so the new outcome will be accepted by resolve_effect.
    commands.push_back(Command::Intent{state.superstep, state.clock_ms, executor, context, key});
    commands.push_back(Command::Dispatch{executor, std::move(context), key});
  }
  void operator()(const EventIn::Inbox& e) const {
    state.inputs_seen += 1;
    state.inbox.push_back(e.message);
  }
  void operator()(const EventIn::Resumed&) const {
    // An existing pause time is kept, so repeated resumes do not shift it.
    if (std::holds_alternative<Phase::Idle>(state.phase.value) && !state.paused_at) state.paused_at = state.clock_ms;
  }
  void operator()(const EventIn::PauseRequested&) const { pause_requested = true; }
};

}  // namespace

bool builtin_eval(const PlanEdge& edge, const core::Json& context) {
  return !edge.cond || cond::eval(*edge.cond, context);
}

std::pair<SchedulerState, Commands> step(const StepEnv& env, SchedulerState state, const std::vector<EventIn>& events) {
  CheckpointForms forms;
  return step(env, std::move(state), events, forms);
}

std::pair<SchedulerState, Commands> step(const StepEnv& env, SchedulerState state, const std::vector<EventIn>& events,
                                         CheckpointForms& forms) {
  Commands commands;
  bool pause_requested = false;
  const EventApplier apply{env, state, commands, pause_requested};
  for (const EventIn& event : events) std::visit(apply, event.value);
  progress(env, state, commands, pause_requested, forms);
  return {std::move(state), std::move(commands)};
}

void finish(SchedulerState& state, Commands& commands, RunOutcome outcome) {
  // The outcome is copied into the phase first and moved into the command after; swapped, the
  // phase would hold a moved-from value.
  state.phase = Phase::Finished{outcome};
  commands.push_back(Command::Finish{std::move(outcome)});
}

std::string stalled_culprit(const PlanGraph& plan, const SchedulerState& state) {
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
    // Nodes without outgoing edges are skipped, since they end a path normally and firing nothing
    // says nothing about a stall.
    if (state.node_state[n] != NodeState::DoneOk || plan.out_edges[n].empty()) continue;
    bool any_fired = false;
    for (std::size_t e : plan.out_edges[n]) any_fired = any_fired || state.edge_fired[e] > 0;
    if (!any_fired) return plan.nodes[n];
  }
  for (std::size_t n = 0; n < plan.nodes.size(); ++n)
    if (state.node_state[n] == NodeState::Waiting) return plan.nodes[n];
  // Needs a plan with at least one node.
  return plan.nodes[0];
}

}  // namespace kelno::run_core::step
