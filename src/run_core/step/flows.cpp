// Model-driven nodes: starting a flow and dispatching its model turns, with
// the token-budget, fold and effect-cap guards.
#include <algorithm>

#include "core/json/json_writer.hpp"
#include "run_core/abstract_flow.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

// Sent as the last user message of a fold turn, after the entries to be summarized.
constexpr std::string_view kSummaryRequest =
    "Summarize the working state of this task so far for someone who will continue it: what has been established, "
    "which tools were called and what they returned in substance, what remains to be done, and any errors or dead "
    "ends. Be concrete; keep identifiers, paths and values verbatim. Reply with the summary only.";

// dispatch_flow_tool fails with the same text, written out there as its own literal.
constexpr std::string_view kEffectCap = "ExecutorError: llm loop exceeded max_effects_per_attempt";

// Clamps instead of wrapping, so a huge prompt size still compares as over the context limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_tool_result(const core::Json& entry) {
  if (!entry.is_object()) return false;
  auto role = entry.find("role");
  return role != entry.end() && role->is_string() && *role == "tool";
}

}  // namespace

// Lists the flows that have something to dispatch; one that waits for an answer has no need and is
// left out. Sorting by node, then task path, fixes the order whatever the map's keys look like.
// The paths are copies, so they outlast a flow erased while the list is worked through.
std::vector<std::pair<std::size_t, std::string>> flow_owners(const SchedulerState& state) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& [key, flow] : state.abstract_flows) {
    if (!flow.need) continue;
    if (auto parts = split_flow_key(key)) out.emplace_back(parts->first, std::string(parts->second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void drive_flow(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                Commands& commands) {
  auto it = state.abstract_flows.find(flow_key(node, task_path));
  if (it == state.abstract_flows.end() || !it->second.need) return;
  // The need is taken out and cleared first, because dispatching may store a new one or erase the
  // flow. After this the loop works on the local copy and must not touch `it`.
  FlowNeed need = std::move(*it->second.need);
  it->second.need.reset();
  if (std::holds_alternative<FlowNeed::NextTurn>(need.value)) {
    dispatch_llm_turn(env, state, node, task_path, commands);
    return;
  }
  for (PendingToolCall& call : std::get<FlowNeed::Tools>(need.value).calls)
    dispatch_flow_tool(env, state, node, task_path, std::move(call), commands);
}

// A send task counts its own attempts; a path without a send task uses the node's count.
std::uint32_t flow_attempt(const SchedulerState& state, std::size_t node, std::string_view task_path) {
  if (auto it = state.send_tasks.find(std::string(task_path)); it != state.send_tasks.end()) return it->second.attempt;
  return state.attempt[node];
}

// Content that is not a string comes back as its JSON text, and a message without content as an
// empty string.
std::string content_text(const core::Json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end()) return {};
  return it->is_string() ? it->get<std::string>() : core::write_sorted(*it);
}

// Erases the flow, so a caller holding a reference to it must return at once. A send task is
// marked Done, while the node itself becomes DoneFailed; the recorded detail names the task if
// there is one.
void fail_abstract_coded(SchedulerState& state, std::size_t node, const std::string& task_path,
                         const std::string& detail) {
  state.abstract_flows.erase(flow_key(node, task_path));
  if (auto it = state.send_tasks.find(task_path); it != state.send_tasks.end()) it->second.state = SendTaskState::Done;
  state.node_state.set(node, NodeState::DoneFailed);
  record_failure(state, node, task_path.empty() ? detail : detail + " (task " + task_path + ")");
}

// A missing or malformed offer leaves the full list, whereas an empty "tools" array leaves no
// tool. The order is that of `offered`, names it lacks are ignored, and the break keeps a name
// listed twice from adding its tool twice.
std::vector<OfferedTool> narrowed_offer(const std::vector<OfferedTool>& offered, const std::optional<core::Json>& offer) {
  if (!offer || !offer->is_object()) return offered;
  auto tools = offer->find("tools");
  if (tools == offer->end() || !tools->is_array()) return offered;
  std::vector<OfferedTool> out;
  for (const OfferedTool& t : offered)
    for (const core::Json& kept : *tools)
      if (kept.is_string() && kept.get_ref<const std::string&>() == t.tool_name) {
        out.push_back(t);
        break;
      }
  return out;
}

void start_flow(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                core::Json input, Commands& commands) {
  AbstractFlow flow;
  core::Json content = core::Json::object();
  content["instruction"] = env.plan->nodes[node];
  content["state"] = std::move(input);
  core::Json message = core::Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  // This first message is entry 0, which folds leave in place because they start at entry 1.
  flow.messages.push_back(std::move(message));
  state.abstract_flows.insert_or_assign(flow_key(node, task_path), std::move(flow));
  // When an offer decision is emitted, the first model turn is not dispatched here.
  if (!emit_offer_decide(env, state, node, task_path, commands)) dispatch_llm_turn(env, state, node, task_path, commands);
}

void dispatch_llm_turn(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                       Commands& commands) {
  const std::string key = flow_key(node, task_path);
  auto found = state.abstract_flows.find(key);
  // The turn's whole output allowance is reserved up front: with a limit of 10000, 8500 spent and
  // 2000 allowed per turn, 10500 is too much and the turn is held back. The restored NextTurn need
  // keeps the flow listed by flow_owners.
  if (env.max_tokens && state.spent.input_tokens + state.spent.output_tokens + env.llm_max_tokens > *env.max_tokens) {
    state.exhausted = BudgetAxis::Tokens;
    if (found != state.abstract_flows.end()) found->second.need = FlowNeed(FlowNeed::NextTurn{});
    return;
  }
  if (found == state.abstract_flows.end()) return;
  AbstractFlow& flow = found->second;
  const NodeExecutor& executor = env.executors[node];
  const std::uint32_t attempt = flow_attempt(state, node, task_path);

  // A fold is due after a context overflow, or when the last prompt plus a full answer would pass
  // the context size: 95000 + 8000 exceeds 100000. A fold already in flight rules out another.
  const bool fold = !flow.folding &&
                    (flow.fold_forced || (env.llm_context_tokens &&
                                          saturating_add(flow.last_prompt_tokens, env.llm_max_tokens) >
                                              *env.llm_context_tokens));
  if (fold) {
    const std::size_t n = flow.messages.size();
    // The last four entries stay verbatim: with 10 entries, `to` is 6, so 1 to 5 are summarized.
    // Five or fewer leave nothing to fold and the node fails. The loop below then moves `to` past
    // tool results, so that the kept tail does not start with results whose calls were summarized
    // away.
    std::size_t to = n < 4 ? 0 : n - 4;
    if (to <= 1) {
      fail_abstract_coded(
          state, node, task_path,
          RunError::context_overflow(env.plan->nodes[node], flow.last_prompt_tokens, env.llm_context_tokens).to_string());
      return;
    }
    while (to < n && is_tool_result(flow.messages[to])) ++to;
    // When a fold decision is emitted, no summary turn goes out now and the flow stays unfolded.
    if (!flow.decide_fold_tried && emit_fold_decide(env, state, node, task_path, to, commands)) return;
    const std::uint32_t seq = flow.next_effect_seq;
    if (seq >= env.max_effects_per_attempt) {
      fail_abstract_coded(state, node, task_path, std::string(kEffectCap));
      return;
    }
    flow.next_effect_seq = seq + 1;
    flow.need.reset();
    // The range is half-open, and handle_llm_outcome takes the next answer for a summary while
    // this is set. The transcript itself changes only when that summary arrives.
    flow.folding = FoldInFlight{1, to, seq};
    flow.fold_forced = false;
    core::Json messages = core::Json::array();
    for (std::size_t i = 1; i < to; ++i) messages.push_back(flow.messages[i]);
    messages.push_back(core::Json{{"content", std::string(kSummaryRequest)}, {"role", "user"}});
    core::Json input = core::Json::object();
    input["fold"] = core::Json{{"from", 1}, {"prompt_v", 1}, {"seq", seq}, {"to", to}};
    input["messages"] = std::move(messages);
    emit_effect(executor, state, node, task_path,
                JournalKey{state.run_id, task_path, env.plan->nodes[node], attempt, seq, EffectKind::Llm},
                std::move(input), commands);
    return;
  }

  const std::uint32_t seq = flow.next_effect_seq;
  // The cap is exclusive: with a cap of 3, number 2 is still used and 3 fails the node.
  if (seq >= env.max_effects_per_attempt) {
    fail_abstract_coded(state, node, task_path, std::string(kEffectCap));
    return;
  }
  // No fold was started on this pass, so once a prompt size is known a later fold may ask for a
  // decision again.
  if (flow.decide_fold_tried && flow.last_prompt_tokens != 0) flow.decide_fold_tried = false;
  flow.next_effect_seq = seq + 1;
  // The flow now waits for its answer, and flow_owners passes over it until a new need is set.
  flow.need.reset();
  core::Json input = core::Json::object();
  core::Json messages = core::Json::array();
  for (const core::Json& m : flow.messages) messages.push_back(m);
  input["messages"] = std::move(messages);
  // handle_llm_outcome narrows the accepted tool names by this same offer.
  if (flow.offer) input["offer"] = *flow.offer;
  emit_effect(executor, state, node, task_path,
              JournalKey{state.run_id, task_path, env.plan->nodes[node], attempt, seq, EffectKind::Llm},
              std::move(input), commands);
}

}  // namespace kelno::run_core::step
