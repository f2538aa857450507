// The hooks through which the loop reaches model-driven (abstract) nodes.
// This build does not run their model-and-tool loop: an abstract node or a
// `$send` task aimed at one fails with a clear detail instead of hanging,
// and a flow found in a checkpoint fails its node the same way.
#include <algorithm>

#include "run_core/abstract_flow.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

constexpr std::string_view kNotRun = "ExecutorError: abstract nodes are not run by this build of the step machine";

void fail_flow_node(SchedulerState& state, std::size_t node, const std::string& task_path) {
  state.node_state[node] = NodeState::DoneFailed;
  if (!task_path.empty())
    if (auto it = state.send_tasks.find(task_path); it != state.send_tasks.end())
      it->second.state = SendTaskState::Done;
  record_failure(state, node,
                 task_path.empty() ? std::string(kNotRun) : std::string(kNotRun) + " (task " + task_path + ")");
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> flow_owners(const SchedulerState& state) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& [key, flow] : state.abstract_flows) {
    if (!flow.need) continue;
    if (auto parts = split_flow_key(key)) out.emplace_back(parts->first, std::string(parts->second));
  }
  // Ascending node index, then task key.
  std::sort(out.begin(), out.end());
  return out;
}

void drive_flow(const StepEnv&, SchedulerState& state, std::size_t node, const std::string& task_path,
                Commands&) {
  auto it = state.abstract_flows.find(flow_key(node, task_path));
  if (it == state.abstract_flows.end() || !it->second.need) return;
  state.abstract_flows.erase(it);
  fail_flow_node(state, node, task_path);
}

void start_flow(const StepEnv&, SchedulerState& state, std::size_t node, const std::string& task_path,
                core::Json, Commands&) {
  fail_flow_node(state, node, task_path);
}

}  // namespace kelno::run_core::step
