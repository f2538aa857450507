/*
 * Makes the first state of a run and decides whether a stored one may be used with a plan. Nodes
 * and edges are known here by their index in the plan, so a state with the wrong lengths or an
 * index past the end would lead to reads outside the arrays. state_for_plan reads the stored form
 * first and then runs check_fits; a refusal from either is a manifest mismatch whose detail names
 * the part at fault.
 */
#include "run_core/scheduler_state.hpp"

namespace kelno::run_core {
namespace {

std::string count_mismatch(std::string_view field, std::size_t have, std::size_t want, std::string_view unit) {
  return std::string(field) + " holds " + std::to_string(have) + " entries for a plan of " + std::to_string(want) +
         " " + std::string(unit);
}

// Any unit other than "nodes" is worded as an edge. Index 7 in a plan of 5 nodes gives "failed
// names node 7, outside a plan of 5 nodes".
std::string outside(std::string_view what, std::size_t index, std::size_t count, std::string_view unit) {
  return std::string(what) + " names " + std::string(unit == "nodes" ? "node " : "edge ") + std::to_string(index) +
         ", outside a plan of " + std::to_string(count) + " " + std::string(unit);
}

}  // namespace

// Sizes the lists from the plan, so the result passes check_fits for that plan. The phase stays at
// its default, Idle.
SchedulerState SchedulerState::make(std::string_view run_id, const PlanGraph& plan) {
  const std::size_t n = plan.nodes.size();
  SchedulerState s;
  s.run_id = std::string(run_id);
  s.node_gen = NotedList<std::uint32_t>(std::vector<std::uint32_t>(n, 0));
  s.node_state = NotedList<NodeState>(std::vector<NodeState>(n, NodeState::Waiting));
  s.in_res = EdgeResolutions(n);
  s.edge_fired = NotedList<std::uint32_t>(std::vector<std::uint32_t>(plan.edges.size(), 0));
  s.attempt = NotedList<std::uint32_t>(std::vector<std::uint32_t>(n, 0));
  s.attempt_base = NotedList<std::uint32_t>(std::vector<std::uint32_t>(n, 0));
  return s;
}

RunResult<void> SchedulerState::check_fits(const PlanGraph& plan) const {
  const std::size_t n = plan.nodes.size();
  const std::size_t m = plan.edges.size();
  auto refuse = [](std::string detail) { return std::unexpected(RunError::manifest_mismatch(std::move(detail))); };
  const std::pair<std::string_view, std::size_t> per_node[] = {
      {"node_gen", node_gen.size()}, {"node_state", node_state.size()}, {"in_res", in_res.size()},
      {"attempt", attempt.size()},   {"attempt_base", attempt_base.size()}};
  // The lengths are checked before any contents, because the loop over in_res below indexes it up
  // to n. The first mismatch ends the check.
  for (const auto& [name, size] : per_node)
    if (size != n) return refuse(count_mismatch(name, size, n, "nodes"));
  if (edge_fired.size() != m) return refuse(count_mismatch("edge_fired", edge_fired.size(), m, "edges"));
  for (std::size_t node = 0; node < n; ++node)
    for (const auto& [edge, res] : in_res[node])
      if (edge >= m) return refuse(outside("in_res of node " + std::to_string(node), edge, m, "edges"));
  for (const auto& [id, pending] : pending_asks)
    if (pending.node_idx >= n) return refuse(outside("pending ask '" + id + "'", pending.node_idx, n, "nodes"));
  for (const auto& [key, task] : send_tasks)
    if (task.node_idx >= n) return refuse(outside("send task '" + key + "'", task.node_idx, n, "nodes"));
  for (const auto& [key, flow] : abstract_flows) {
    // The node index is held inside the key's text, so it has to be split out before it can be
    // compared.
    auto parts = split_flow_key(key);
    if (!parts) return refuse("flow key '" + key + "' does not start with a node index");
    if (parts->first >= n) return refuse(outside("flow '" + key + "'", parts->first, n, "nodes"));
  }
  if (failed && failed->first >= n) return refuse(outside("failed", failed->first, n, "nodes"));
  // Idle and Finished hold no node index, so only an open superstep has results to check.
  if (const auto* open = std::get_if<Phase::Open>(&phase.value))
    for (const auto& [node, result] : open->results)
      if (node >= n) return refuse(outside("the open superstep's results", node, n, "nodes"));
  return {};
}

RunResult<SchedulerState> state_for_plan(const core::Json& checkpoint_state, const PlanGraph& plan) {
  auto state = read_scheduler_state(checkpoint_state);
  // The read error is of another type, so its text is carried over into the detail.
  if (!state) return std::unexpected(RunError::manifest_mismatch("its scheduler state does not read: " + state.error().to_string()));
  KELNO_TRY_VOID(state->check_fits(plan));
  return std::move(*state);
}

}  // namespace kelno::run_core
