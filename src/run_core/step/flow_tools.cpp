// The tool calls of a flow's round: dispatched one by one under the run's
// budgets and the flow's effect cap, answered in any order, and handed back
// to the model in dispatch order once the whole round has answered.
#include "core/json/json_writer.hpp"
#include "core/text/unicode.hpp"
#include "run_core/abstract_flow.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

// Holds a refused call in the flow's need, from which drive_flow dispatches. drive_flow has
// emptied the need beforehand, so the first refused call creates a Tools need and later ones of
// the same round are appended in order. A call whose flow is gone is dropped.
void put_back(SchedulerState& state, const std::string& key, PendingToolCall call) {
  auto it = state.abstract_flows.find(key);
  if (it == state.abstract_flows.end()) return;
  auto& need = it->second.need;
  if (need)
    if (auto* tools = std::get_if<FlowNeed::Tools>(&need->value)) {
      tools->calls.push_back(std::move(call));
      return;
    }
  need = FlowNeed(FlowNeed::Tools{{std::move(call)}});
}

// Byte offsets of each character start of a UTF-8 text, plus its end.
std::vector<std::size_t> char_starts(std::string_view text) {
  // A text of n characters yields n + 1 offsets, so the count is size() - 1: "aé" gives 0, 1, 3
  // and an empty text gives just 0.
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.push_back(pos);
    core::decode_utf8(text, pos);
  }
  out.push_back(text.size());
  return out;
}

}  // namespace

void dispatch_flow_tool(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        PendingToolCall call, Commands& commands) {
  const std::string key = flow_key(node, task_path);
  // Once an axis is exhausted, the rest of the round ends up here too, before a sequence number or
  // budget is used.
  if (state.exhausted) {
    put_back(state, key, std::move(call));
    return;
  }
  // With a limit of 5, the sixth call finds 5 spent and is kept instead of sent.
  if (env.max_tool_calls && state.spent.tool_calls >= *env.max_tool_calls) {
    state.exhausted = BudgetAxis::ToolCalls;
    put_back(state, key, std::move(call));
    return;
  }
  auto found = state.abstract_flows.find(key);
  if (found == state.abstract_flows.end()) return;
  AbstractFlow& flow = found->second;
  // Model turns draw on the same counter. Failing erases the flow, so `flow` dangles from here on
  // and the round's remaining calls return at the lookup above.
  if (flow.next_effect_seq >= env.max_effects_per_attempt) {
    fail_abstract_coded(state, node, task_path, "ExecutorError: llm loop exceeded max_effects_per_attempt");
    return;
  }
  const auto* abstract = std::get_if<NodeExecutor::Abstract>(&env.executors[node].value);
  if (abstract == nullptr) return;
  const OfferedTool* tool = nullptr;
  for (const OfferedTool& t : abstract->tools)
    if (t.tool_name == call.tool_name) {
      tool = &t;
      break;
    }
  if (tool == nullptr) {
    fail_abstract_coded(state, node, task_path,
                        "ExecutorError: offered tool '" + call.tool_name + "' missing from the manifest's executors");
    return;
  }
  // This number identifies the call in pending_tools, in the journal key and in round_results,
  // which is how an answer finds its way back.
  const std::uint32_t seq = flow.next_effect_seq;
  flow.next_effect_seq = seq + 1;
  // Built before the next line moves the call, arguments included, into pending_tools.
  EffectInput input = effect_input(call.arguments);
  flow.pending_tools.insert_or_assign(seq, std::move(call));
  if (env.max_tool_calls) state.spent.tool_calls += 1;
  JournalKey jkey{state.run_id, task_path, env.plan->nodes[node], flow_attempt(state, node, task_path), seq,
                  EffectKind::Tool};
  const NodeExecutor executor = NodeExecutor::Host{tool->tool_hash, tool->tool_name};
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) open->outstanding.insert(jkey);
  // The intent precedes the dispatch and copies input and key; the dispatch then moves them, so
  // swapping the two would leave the intent with emptied values.
  commands.push_back(Command::Intent{state.superstep, state.clock_ms, executor, input, jkey});
  commands.push_back(Command::Dispatch{executor, std::move(input), std::move(jkey)});
}

void handle_flow_tool_outcome(std::optional<std::uint64_t> bound, SchedulerState& state, std::size_t node,
                              const std::string& task_path, std::uint32_t effect_seq, const EffectOutcome& outcome) {
  const std::uint32_t attempt = flow_attempt(state, node, task_path);
  auto found = state.abstract_flows.find(flow_key(node, task_path));
  if (found == state.abstract_flows.end()) return;
  AbstractFlow& flow = found->second;
  auto pending = flow.pending_tools.find(effect_seq);
  // An answer whose number is no longer pending, such as a repeated one, changes nothing.
  if (pending == flow.pending_tools.end()) return;
  // Copied because the erase below destroys the pending call.
  const std::string call_id = pending->second.model_call_id;
  flow.pending_tools.erase(pending);
  core::Json content;
  bool is_error = false;
  if (const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value)) {
    content = ok->value;
  } else {
    const auto& f = std::get<EffectOutcome::Failure>(outcome.value);
    // A failed tool does not fail the flow: the model receives the cause and detail as the
    // result's content, flagged by is_error.
    content = std::string(fail_cause_name(f.cause)) + ": " + f.detail;
    is_error = true;
  }
  core::Json entry = core::Json::object();
  entry["content"] = bound_tool_content(content, bound, attempt, effect_seq);
  entry["is_error"] = is_error;
  entry["role"] = "tool";
  entry["tool_call_id"] = call_id;
  flow.round_results.insert_or_assign(effect_seq, std::move(entry));
  // If calls 3 and 4 are out and 4 answers first, its entry waits in round_results until 3
  // arrives.
  if (!flow.pending_tools.empty()) return;
  for (auto& [seq, result] : flow.round_results) flow.messages.push_back(std::move(result));
  flow.round_results.clear();
  flow.need = FlowNeed(FlowNeed::NextTurn{});
}

// The bound counts characters, not bytes. Content that is not a string is measured by its JSON
// text, but returned in its own form when it fits. A cut result names the attempt and effect_seq
// of its journal entry.
core::Json bound_tool_content(const core::Json& content, std::optional<std::uint64_t> bound, std::uint32_t attempt,
                              std::uint32_t effect_seq) {
  if (!bound) return content;
  const std::string text = content.is_string() ? content.get<std::string>() : core::write_sorted(content);
  const std::vector<std::size_t> starts = char_starts(text);
  const std::uint64_t n = starts.size() - 1;
  if (n <= *bound) return content;
  // A bound of 5 on 10 characters gives h = 2: characters 0 to 1 and 8 to 9 are kept. Since n
  // exceeds the bound, head and tail cannot overlap; with h = 0 both are empty.
  const std::size_t h = static_cast<std::size_t>(*bound / 2);
  core::Json out = core::Json::object();
  out["chars"] = n;
  out["head"] = text.substr(0, starts[h]);
  out["journal"] = core::Json{{"attempt", attempt}, {"effect_seq", effect_seq}};
  out["tail"] = text.substr(starts[n - h]);
  out["truncated"] = true;
  return out;
}

}  // namespace kelno::run_core::step
