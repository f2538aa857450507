// What a model turn's answer does to its flow: a summary replaces the older
// transcript, an answer with tool calls starts a round, a final answer
// completes the node, and an unusable answer is met with a corrective note.
// Nothing is emitted here; the flow's need is dispatched by the loop.
#include <algorithm>

#include "core/format/tool_schema/tool_schema.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "run_core/abstract_flow.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

// How providers that refuse "." in function names see a tool name.
std::string normalize_tool_name(std::string_view name) { return core::tool_schema::normalize_tool_name(name); }

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quote_debug(names[i]);
  }
  return out + "]";
}

core::Json user_note(std::string text) { return core::Json{{"content", std::move(text)}, {"role", "user"}}; }

std::string resolve_name(const std::string& called, const std::vector<std::string>& offered) {
  for (const std::string& name : offered)
    if (name == called) return name;
  const std::string* only = nullptr;
  int matches = 0;
  for (const std::string& name : offered)
    if (normalize_tool_name(name) == called) {
      only = &name;
      ++matches;
    }
  return matches == 1 ? *only : called;
}

core::Json node_result(const PlanGraph& plan, std::size_t node, const std::optional<std::string>& text) {
  if (text)
    if (auto parsed = core::parse_json(*text); parsed && parsed->is_object()) return std::move(*parsed);
  core::Json out = core::Json::object();
  out[plan.nodes[node]] = text.value_or("");
  return out;
}

// A model turn the run driver ended at the run's remaining wall budget
// (the only way a turn fails as a timeout) leaves the budget spent: the run
// then ends on it rather than asking the model again.
void note_wall_budget(const StepEnv& env, SchedulerState& state, const EffectOutcome::Failure& failure) {
  if (failure.cause != FailCause::Timeout || !env.max_wall_ms || state.exhausted) return;
  const std::uint64_t window =
      state.wall_open && state.clock_ms > *state.wall_open ? state.clock_ms - *state.wall_open : 0;
  const std::uint64_t running = state.spent.wall_ms > UINT64_MAX - window ? UINT64_MAX : state.spent.wall_ms + window;
  if (running >= *env.max_wall_ms) state.exhausted = BudgetAxis::WallMs;
}

void summary_outcome(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                     AbstractFlow& flow, const FoldInFlight& fold, const EffectOutcome& outcome) {
  if (const auto* f = std::get_if<EffectOutcome::Failure>(&outcome.value)) {
    note_wall_budget(env, state, *f);
    switch (f->cause) {
      case FailCause::Timeout:
      case FailCause::UserAborted:
      case FailCause::ExecutorError: flow.need = FlowNeed(FlowNeed::NextTurn{}); return;
      case FailCause::ContextOverflow:
        fail_abstract_coded(
            state, node, task_path,
            RunError::context_overflow(env.plan->nodes[node], flow.last_prompt_tokens, env.llm_context_tokens)
                .to_string());
        return;
      default: fail_abstract_coded(state, node, task_path, "ExecutorError: " + f->detail); return;
    }
  }
  const auto& ok = std::get<EffectOutcome::Success>(outcome.value);
  std::string summary;
  if (ok.value.is_object())
    if (auto t = ok.value.find("text"); t != ok.value.end() && t->is_string()) summary = t->get<std::string>();
  const std::uint32_t attempt = flow_attempt(state, node, task_path);
  if (fold.from < fold.to && fold.to <= flow.messages.size()) {
    const std::uint32_t count = flow.folds + 1;
    std::string note = "[Kelno fold " + std::to_string(count) + ": transcript entries " + std::to_string(fold.from) +
                       ".." + std::to_string(fold.to) + " of attempt " + std::to_string(attempt) +
                       " were replaced by this summary, journaled at effect_seq " + std::to_string(fold.effect_seq) +
                       ". The full record — every turn and every tool result — is in this run's journal.]\n" + summary;
    std::vector<core::Json> messages(flow.messages.begin(), flow.messages.begin() + static_cast<std::ptrdiff_t>(fold.from));
    messages.push_back(user_note(std::move(note)));
    messages.insert(messages.end(), flow.messages.begin() + static_cast<std::ptrdiff_t>(fold.to), flow.messages.end());
    flow.messages = std::move(messages);
    flow.folds = count;
    flow.decide_fold_tried = false;
    flow.last_prompt_tokens = 0;
    if (state.folds != UINT32_MAX) state.folds += 1;
  }
  flow.need = FlowNeed(FlowNeed::NextTurn{});
}

// A failed turn is asked again unless its cause ends the node; an answer
// that failed validation is asked again with the reason.
void failed_turn_outcome(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                         AbstractFlow& flow, const EffectOutcome::Failure& f) {
  note_wall_budget(env, state, f);
  switch (f.cause) {
    case FailCause::Timeout:
    // A call ended by a cancel: the cancel holds the flow, so the turn is
    // only asked again should the run go on.
    case FailCause::UserAborted:
    case FailCause::ExecutorError: break;
    case FailCause::SchemaValidationFailed:
      flow.messages.push_back(
          user_note("Your previous output failed validation: " + f.detail + ". Correct it and answer again."));
      break;
    case FailCause::ContextOverflow: flow.fold_forced = true; break;
    default: fail_abstract_coded(state, node, task_path, "ExecutorError: " + f.detail); return;
  }
  flow.need = FlowNeed(FlowNeed::NextTurn{});
}

// The parts of a successful turn's value this flow reads; each is absent
// when the value does not hold it in the expected form.
struct TurnAnswer {
  std::optional<std::string> text;
  const core::Json* provider_content = nullptr;
  const core::Json* tool_calls = nullptr;
};

TurnAnswer read_answer(const core::Json& value) {
  TurnAnswer answer;
  if (!value.is_object()) return answer;
  if (auto t = value.find("text"); t != value.end() && t->is_string()) answer.text = t->get<std::string>();
  if (auto p = value.find("provider_content"); p != value.end()) answer.provider_content = &*p;
  if (auto c = value.find("tool_calls"); c != value.end() && c->is_array()) answer.tool_calls = &*c;
  return answer;
}

std::vector<PendingToolCall> pending_calls(const core::Json* tool_calls, const std::vector<std::string>& offered) {
  std::vector<PendingToolCall> calls;
  if (tool_calls == nullptr) return calls;
  for (const core::Json& e : *tool_calls) {
    std::string id;
    std::string called;
    core::Json arguments;
    if (e.is_object()) {
      if (auto i = e.find("id"); i != e.end() && i->is_string()) id = i->get<std::string>();
      if (auto n = e.find("name"); n != e.end() && n->is_string()) called = n->get<std::string>();
      if (auto a = e.find("arguments"); a != e.end()) arguments = *a;
    }
    calls.push_back(PendingToolCall{std::move(id), resolve_name(called, offered), std::move(arguments)});
  }
  return calls;
}

// A call of a tool not offered is corrected once with the offered names; a
// second time fails the node. False when every call names an offered tool.
bool met_unknown_tools(SchedulerState& state, std::size_t node, const std::string& task_path, AbstractFlow& flow,
                       const std::vector<PendingToolCall>& calls, const std::vector<std::string>& offered) {
  std::vector<std::string> unknown;
  for (const PendingToolCall& c : calls)
    if (std::find(offered.begin(), offered.end(), c.tool_name) == offered.end()) unknown.push_back(c.tool_name);
  if (unknown.empty()) return false;
  if (flow.unknown_strikes != 0) {
    fail_abstract_coded(state, node, task_path,
                        "ExecutorError: model called unknown tool(s) " + name_list(unknown) +
                            " after a corrective re-prompt");
    return true;
  }
  flow.unknown_strikes += 1;
  std::vector<std::string> normalized;
  for (const std::string& name : offered) normalized.push_back(normalize_tool_name(name));
  flow.messages.push_back(
      user_note("Unknown tool(s) " + name_list(unknown) + "; choose among: " + name_list(normalized)));
  flow.need = FlowNeed(FlowNeed::NextTurn{});
  return true;
}

// The first call whose arguments do not validate is sent back with the
// reason. False when every call's arguments validate.
bool met_bad_arguments(const StepEnv& env, AbstractFlow& flow, const std::vector<PendingToolCall>& calls) {
  for (const PendingToolCall& c : calls) {
    std::optional<std::string> error;
    if (!c.arguments.is_object())
      error = "arguments are not a JSON object";
    else if (env.validate_args)
      error = env.validate_args(c.tool_name, c.arguments);
    if (error) {
      flow.messages.push_back(user_note("Arguments for tool '" + c.tool_name + "' failed validation (" + *error +
                                        "). Correct the call and try again."));
      flow.need = FlowNeed(FlowNeed::NextTurn{});
      return true;
    }
  }
  return false;
}

void start_tool_round(AbstractFlow& flow, std::vector<PendingToolCall> calls, const TurnAnswer& answer) {
  core::Json entry = core::Json::object();
  entry["role"] = "assistant";
  entry["text"] = answer.text ? core::Json(*answer.text) : core::Json(nullptr);
  core::Json listed = core::Json::array();
  for (const PendingToolCall& c : calls)
    listed.push_back(core::Json{{"arguments", c.arguments}, {"id", c.model_call_id}, {"name", c.tool_name}});
  entry["tool_calls"] = std::move(listed);
  if (answer.provider_content != nullptr) entry["provider_content"] = *answer.provider_content;
  flow.messages.push_back(std::move(entry));
  flow.round_results.clear();
  flow.need = FlowNeed(FlowNeed::Tools{std::move(calls)});
}

// A final answer: the flow ends and its result settles the send task, or
// completes the node.
void complete_flow(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                   decltype(SchedulerState::abstract_flows)::iterator flow, const std::optional<std::string>& text) {
  core::Json result = node_result(*env.plan, node, text);
  state.abstract_flows.erase(flow);
  if (!task_path.empty()) {
    settle_send_task(state, task_path, std::move(result));
    return;
  }
  state.node_state.set(node, NodeState::DoneOk);
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) open->results.insert_or_assign(node, std::move(result));
}

}  // namespace

void handle_llm_outcome(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        const EffectOutcome& outcome) {
  const auto* abstract = std::get_if<NodeExecutor::Abstract>(&env.executors[node].value);
  if (abstract == nullptr) return;
  auto found = state.abstract_flows.find(flow_key(node, task_path));
  if (found == state.abstract_flows.end()) return;
  AbstractFlow& flow = found->second;
  if (flow.folding) {
    const FoldInFlight fold = *flow.folding;
    flow.folding.reset();
    summary_outcome(env, state, node, task_path, flow, fold, outcome);
    return;
  }

  std::vector<std::string> offered;
  for (const OfferedTool& t : narrowed_offer(abstract->tools, flow.offer)) offered.push_back(t.tool_name);

  if (const auto* f = std::get_if<EffectOutcome::Failure>(&outcome.value)) {
    failed_turn_outcome(env, state, node, task_path, flow, *f);
    return;
  }
  const auto& ok = std::get<EffectOutcome::Success>(outcome.value);
  flow.last_prompt_tokens = ok.usage.input_tokens;
  const TurnAnswer answer = read_answer(ok.value);
  std::vector<PendingToolCall> calls = pending_calls(answer.tool_calls, offered);
  if (met_unknown_tools(state, node, task_path, flow, calls, offered)) return;
  if (met_bad_arguments(env, flow, calls)) return;
  if (!calls.empty()) {
    start_tool_round(flow, std::move(calls), answer);
    return;
  }
  complete_flow(env, state, node, task_path, found, answer.text);
}

}  // namespace kelno::run_core::step
