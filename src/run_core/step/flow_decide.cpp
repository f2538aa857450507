// A flow's two consultations of a decision model: which tools to offer a
// node with a long offer (asked once, before the first turn), and which tool
// results of an oversized transcript can be dropped or truncated (tried
// before a summary fold, never twice in a row). Both travel as effects under
// the decide executor and only ever narrow or shorten: any doubt leaves the
// flow as it was.
#include <algorithm>
#include <cmath>
#include <expected>

#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "run_core/abstract_flow.hpp"
#include "run_core/step/ops.hpp"

namespace kelno::run_core::step {
namespace {

using core::Json;

// Just above kAlwaysKept: with 8 tools or fewer narrowing would keep them all, so the question is
// not asked.
constexpr std::size_t kMinOfferForNarrowing = 9;
constexpr std::size_t kMaxOfferForNarrowing = 255;
constexpr std::size_t kAlwaysKept = 8;
// The least probability that keeps a tool ranked below the first kAlwaysKept.
constexpr double kKeepProbability = 0.05;
// Serves both as the length a result must exceed to be truncated and as the length it is cut to,
// counted in code points, not bytes.
constexpr std::size_t kTruncateChars = 300;

const NodeExecutor kDecideExecutor = NodeExecutor::Decide{"", "mg:decide"};

// An unset flag counts as uncalibrated, and then neither question is asked.
bool calibrated_decider(const StepEnv& env) { return env.decider_calibrated.value_or(false); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    core::decode_utf8(text, pos);
    ++n;
  }
  return n;
}

// Cuts on a code point boundary, so the result never ends inside a multi-byte character. A text
// shorter than `count` comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) core::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

// The member, or null when `v` is not an object or lacks the key, which lets lookups be chained
// without type checks. The pointer is into `v` and lives no longer than it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string role_of(const Json& entry) {
  const Json* role = member(entry, "role");
  return role != nullptr && role->is_string() ? role->get<std::string>() : std::string();
}

// Emits the decision effect of a flow and marks it in flight.
void emit_decision(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                   AbstractFlow& flow, DecideInFlight deciding, Json request, Commands& commands) {
  // The number is used up here. Callers put the same value into `deciding` before the call, so the
  // in-flight marker and the journal key agree.
  const std::uint32_t seq = flow.next_effect_seq;
  flow.next_effect_seq = seq + 1;
  // With no need set and `deciding` filled, the flow waits for the answer; handle_flow_decide
  // later clears the marker and sets the next need.
  flow.need.reset();
  flow.deciding = std::move(deciding);
  JournalKey key{state.run_id, task_path, env.plan->nodes[node], flow_attempt(state, node, task_path), seq,
                 EffectKind::Tool};
  Json input = Json::object();
  input["decide"] = std::move(request);
  emit_effect(kDecideExecutor, state, node, task_path, std::move(key), std::move(input), commands);
}

std::string index_list(const std::vector<std::size_t>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
  return out + "]";
}

// Keep leaves a result verbatim, Truncate shortens it, and Drop asks for the call and its result
// to go. plan_prune grants Drop only to whole groups.
enum class Verdict { Keep, Truncate, Drop };

// Indexes into the transcript, each list ascending. Assistant entries appear only when dropped.
struct Prune {
  std::vector<std::size_t> kept, truncated, dropped;
};

// Reads one probability from the answers. A missing, non-numeric or out-of-range value is an
// error, which makes plan_prune give up the whole plan rather than guess for one entry.
std::expected<double, std::string> noul(const Json& answers, const std::string& id) {
  const Json* answer = member(answers, id.c_str());
  const Json* p = answer != nullptr ? member(*answer, "noul") : nullptr;
  if (p == nullptr || !p->is_number()) return std::unexpected("no valid answer for " + id);
  const double v = p->get<double>();
  if (!std::isfinite(v) || v < 0.0 || v > 1.0) return std::unexpected("no valid answer for " + id);
  return v;
}

// Sorts the tool results in [from, to) into kept, truncated and dropped. The caller must have
// checked that `to` lies within the messages.
std::expected<Prune, std::string> plan_prune(const std::vector<Json>& messages, std::size_t from, std::size_t to,
                                             const Json& answers) {
  // An assistant turn with the tool results that follow it. Results that no assistant turn in the
  // window precedes directly get a group without one.
  struct Group {
    std::optional<std::size_t> assistant;
    std::vector<std::pair<std::size_t, Verdict>> results;
  };
  std::vector<Group> groups;
  bool open = false;
  for (std::size_t n = from; n < to; ++n) {
    const std::string role = role_of(messages[n]);
    if (role == "assistant") {
      groups.push_back({n, {}});
      open = true;
    } else if (role == "tool") {
      auto call = noul(answers, "keep_call_" + std::to_string(n));
      if (!call) return std::unexpected(call.error());
      auto result = noul(answers, "keep_result_" + std::to_string(n));
      if (!result) return std::unexpected(result.error());
      // The result's own answer decides first. A result at 0.6 is kept whatever the call says; 0.3
      // with a call at 0.7 is truncated; 0.3 with a call at 0.2 is a candidate for dropping.
      const Verdict v = *result >= 0.5 ? Verdict::Keep : *call >= 0.5 ? Verdict::Truncate : Verdict::Drop;
      if (open)
        groups.back().results.emplace_back(n, v);
      else
        groups.push_back({std::nullopt, {{n, v}}});
    } else {
      // Another role ends the group, so a tool result after it is not tied to the earlier
      // assistant turn.
      open = false;
    }
  }
  Prune prune;
  for (const Group& g : groups) {
    // A turn goes only together with all its results; removing some would leave a tool call
    // without its result, or a result without its call. An orphan result is therefore never
    // dropped.
    const bool all_drop = g.assistant && !g.results.empty() &&
                          std::all_of(g.results.begin(), g.results.end(),
                                      [](const auto& r) { return r.second == Verdict::Drop; });
    if (all_drop) {
      prune.dropped.push_back(*g.assistant);
      for (const auto& r : g.results) prune.dropped.push_back(r.first);
      continue;
    }
    for (const auto& [n, v] : g.results) {
      // In a group that stays, a Drop verdict weakens to truncation. A result of 300 characters or
      // fewer is kept as it is, since cutting would save nothing.
      if (v != Verdict::Keep && char_count(content_text(messages[n])) > kTruncateChars)
        prune.truncated.push_back(n);
      else
        prune.kept.push_back(n);
    }
  }
  std::sort(prune.kept.begin(), prune.kept.end());
  std::sort(prune.truncated.begin(), prune.truncated.end());
  std::sort(prune.dropped.begin(), prune.dropped.end());
  return prune;
}

// Applies the answer to a fold question, or notes why it was not applied. In both cases a
// FoldRecord is filled and the flow moves on to its next turn.
void fold_side(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
               AbstractFlow& flow, const DecideInFlight::Fold& fold, const EffectOutcome& outcome) {
  const std::uint32_t attempt = flow_attempt(state, node, task_path);
  FoldRecord record;
  record.node = env.plan->nodes[node];
  record.task_path = task_path;
  record.attempt = attempt;
  record.seq = fold.effect_seq;
  record.from = fold.from;
  record.to = fold.to;

  // Stays empty only when there is a usable plan; each refusal below leaves the transcript
  // untouched.
  std::optional<std::string> reason;
  Prune prune;
  if (const auto* f = std::get_if<EffectOutcome::Failure>(&outcome.value)) {
    reason = "the decision failed (" + std::string(fail_cause_name(f->cause)) + ": " + f->detail + ")";
  } else {
    const Json& decision = std::get<EffectOutcome::Success>(outcome.value).value;
    record.provenance = decide_provenance(decision);
    const Json* calibrated = member(decision, "calibrated");
    const Json* answers = member(decision, "answers");
    // Checked before plan_prune, which indexes the messages up to `to` without checking the size
    // itself.
    if (fold.from >= fold.to || flow.messages.size() < fold.to) {
      reason = "the window no longer fits the transcript";
    } else if (calibrated == nullptr || *calibrated != true) {
      reason = "the backend answered uncalibrated — an uncalibrated backend may reorder, never omit";
    } else if (answers == nullptr) {
      reason = "the decision carries no answers";
    } else if (auto planned = plan_prune(flow.messages, fold.from, fold.to, *answers); !planned) {
      reason = planned.error();
    } else if (planned->truncated.empty() && planned->dropped.empty()) {
      reason = "the decision kept every entry verbatim";
    } else {
      prune = std::move(*planned);
    }
  }

  // Set even when the fold was refused, so that a failed try also counts as a try.
  flow.decide_fold_tried = true;
  flow.need = FlowNeed(FlowNeed::NextTurn{});
  if (reason) {
    record.reason = std::move(reason);
  } else {
    // The note needs the number of this fold before flow.folds is updated further down.
    const std::uint32_t count = flow.folds + 1;
    auto text_of = [&](const char* key) {
      const Json* v = record.provenance ? member(*record.provenance, key) : nullptr;
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("?");
    };
    const std::string note =
        "[Kelno fold " + std::to_string(count) + " (decision): of transcript entries " + std::to_string(fold.from) +
        ".." + std::to_string(fold.to) + " of attempt " + std::to_string(attempt) + ", entries " +
        index_list(prune.dropped) + " were dropped and " + index_list(prune.truncated) + " truncated to " +
        std::to_string(kTruncateChars) + " characters by a decision model (" + text_of("provider") + "/" +
        text_of("model") + "), journaled at effect_seq " + std::to_string(fold.effect_seq) +
        ". The full record — every turn and every tool result — is in this run's journal.]";
    // The transcript is rebuilt in a second list, so the indexes in `prune` keep referring to the
    // old one. With entries 0 to 5, a window from 1 and 1 and 2 dropped, the result is 0, the
    // note, 3, 4, 5.
    std::vector<Json> messages;
    for (std::size_t i = 0; i < flow.messages.size(); ++i) {
      if (i == fold.from) messages.push_back(Json{{"content", note}, {"role", "user"}});
      // The binary search relies on plan_prune having sorted the lists.
      if (std::binary_search(prune.dropped.begin(), prune.dropped.end(), i)) continue;
      if (std::binary_search(prune.truncated.begin(), prune.truncated.end(), i)) {
        const std::string content = content_text(flow.messages[i]);
        // Only the content is replaced; the copy keeps its other members, such as the tool call id
        // that ties it to its call.
        Json copy = flow.messages[i];
        copy["content"] = first_chars(content, kTruncateChars) + "… [truncated to " + std::to_string(kTruncateChars) +
                          " of " + std::to_string(char_count(content)) +
                          " characters by a decision model; the full result is in this run's journal]";
        messages.push_back(std::move(copy));
        continue;
      }
      messages.push_back(flow.messages[i]);
    }
    flow.messages = std::move(messages);
    flow.folds = count;
    // The old count described the longer transcript and no longer holds.
    flow.last_prompt_tokens = 0;
    flow.fold_forced = false;
    // Stops at the largest value instead of wrapping round to 0.
    if (state.folds != UINT32_MAX) state.folds += 1;
    // The lists are moved out only now, because the note and the rebuild above still read them.
    record.kept = std::move(prune.kept);
    record.truncated = std::move(prune.truncated);
    record.dropped = std::move(prune.dropped);
    record.applied = true;
  }
  // The record goes into the open superstep's decision record; in another phase it is discarded.
  if (auto* open = std::get_if<Phase::Open>(&state.phase.value)) open->record.folds.push_back(std::move(record));
}

// Stores the narrowed offer, or clears it so that the full offer stands. Failure, an uncalibrated
// answer and missing probabilities all end in the second case, and the next turn follows either
// way.
void offer_side(const StepEnv& env, std::size_t node, AbstractFlow& flow, std::uint32_t seq,
                const EffectOutcome& outcome) {
  std::optional<Json> narrowing;
  const auto* abstract = std::get_if<NodeExecutor::Abstract>(&env.executors[node].value);
  if (const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value); ok && abstract) {
    const Json* calibrated = member(ok->value, "calibrated");
    const Json* answers = member(ok->value, "answers");
    const Json* tool = answers != nullptr ? member(*answers, "tool") : nullptr;
    const Json* probabilities = tool != nullptr ? member(*tool, "probabilities") : nullptr;
    if (calibrated != nullptr && *calibrated == true && probabilities != nullptr && probabilities->is_object()) {
      auto kept = narrow_offer(*probabilities, abstract->tools);
      // A list as long as the original narrows nothing, and an empty one would leave the node
      // without tools; neither is stored.
      if (kept && !kept->empty() && kept->size() < abstract->tools.size()) {
        Json record = decide_provenance(ok->value);
        Json names = Json::array();
        for (std::size_t i : *kept) names.push_back(abstract->tools[i].tool_name);
        record["tools"] = std::move(names);
        record["seq"] = seq;
        narrowing = std::move(record);
      }
    }
  }
  flow.offer = std::move(narrowing);
  flow.need = FlowNeed(FlowNeed::NextTurn{});
}

// Falls back to the tool's name, so each criterion sent to the model has some text.
std::string description_of(const StepEnv& env, const std::string& name) {
  auto it = env.tool_descriptions.find(name);
  if (it != env.tool_descriptions.end() && !core::is_blank(it->second)) return it->second;
  return name;
}

}  // namespace

// Always writes the four keys, with null for one the outcome lacks, so records have the same shape
// whichever backend answered.
Json decide_provenance(const Json& outcome) {
  Json out = Json::object();
  for (const char* key : {"calibrated", "latency_ms", "model", "provider"}) {
    const Json* v = member(outcome, key);
    out[key] = v != nullptr ? *v : Json(nullptr);
  }
  return out;
}

std::optional<std::vector<std::size_t>> narrow_offer(const Json& probabilities, const std::vector<OfferedTool>& offered) {
  std::vector<std::pair<std::size_t, double>> ranked;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const Json* p = member(probabilities, offered[i].tool_name.c_str());
    // One tool without a usable probability cancels the narrowing, since its rank would be
    // unknown.
    if (p == nullptr || !p->is_number() || !std::isfinite(p->get<double>())) return std::nullopt;
    ranked.emplace_back(i, p->get<double>());
  }
  // The sort is stable, so tools with equal probability keep their offer order and the cut after
  // rank 8 is the same on every replay.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> kept;
  // The first eight stay whatever their probability; later ones need at least 0.05. With 12 tools
  // whose last four score 0.06, 0.05, 0.01 and 0.01, ten are kept.
  for (std::size_t r = 0; r < ranked.size(); ++r)
    if (r < kAlwaysKept || ranked[r].second >= kKeepProbability) kept.push_back(ranked[r].first);
  // Back from rank order to offer order, so narrowing removes tools without shuffling the rest.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Asks which tools to offer. False means that nothing was emitted and the flow is unchanged, so
// the caller can go on without an answer.
bool emit_offer_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                       Commands& commands) {
  if (!calibrated_decider(env)) return false;
  const auto* abstract = std::get_if<NodeExecutor::Abstract>(&env.executors[node].value);
  if (abstract == nullptr || abstract->tools.size() < kMinOfferForNarrowing ||
      abstract->tools.size() > kMaxOfferForNarrowing)
    return false;
  auto found = state.abstract_flows.find(flow_key(node, task_path));
  if (found == state.abstract_flows.end()) return false;
  AbstractFlow& flow = found->second;
  Json step = nullptr;
  Json input = nullptr;
  // The first message carries the task; what it lacks is sent as null.
  if (!flow.messages.empty())
    if (const Json* content = member(flow.messages[0], "content")) {
      if (const Json* s = member(*content, "instruction")) step = *s;
      if (const Json* s = member(*content, "state")) input = *s;
    }
  Json criteria = Json::object();
  Json tools = Json::array();
  for (const OfferedTool& t : abstract->tools) {
    const std::string description = description_of(env, t.tool_name);
    criteria[t.tool_name] = description;
    tools.push_back(Json{{"description", description}, {"name", t.tool_name}});
  }
  Json question = Json::object();
  question["type"] = "choice";
  question["instructions"] = "Which one of these tools is this step most likely to need to call in order to finish its task?";
  question["criteria"] = std::move(criteria);
  Json request = Json::object();
  request["purpose"] = "offer";
  request["v"] = 1;
  request["state"] = Json{{"input", std::move(input)},
                          {"plan", env.plan_text ? Json(*env.plan_text) : Json(nullptr)},
                          {"step", std::move(step)},
                          {"tools", std::move(tools)}};
  // offer_side looks the answer up under this same id, "tool".
  request["questions"] = Json{{"tool", std::move(question)}};
  // Nothing in the flow has been touched up to here, so stopping for a cancel, an exhausted run or
  // a used-up effect allowance costs only the built request.
  if (state.exhausted || state.cancel) return false;
  if (flow.next_effect_seq >= env.max_effects_per_attempt) return false;
  emit_decision(env, state, node, task_path, flow, DecideInFlight::Offer{flow.next_effect_seq}, std::move(request),
                commands);
  return true;
}

// Asks which tool results before index `to` are still needed. The contents of the results are not
// sent, only their status and length.
bool emit_fold_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                      std::size_t to, Commands& commands) {
  if (!calibrated_decider(env)) return false;
  auto found = state.abstract_flows.find(flow_key(node, task_path));
  if (found == state.abstract_flows.end()) return false;
  AbstractFlow& flow = found->second;
  Json transcript = Json::array();
  Json questions = Json::object();
  // Entry 0 holds the task and is sent separately below, so it is never up for folding. The 1 here
  // must match the `from` in the request and in the Fold marker.
  for (std::size_t n = 1; n < to && n < flow.messages.size(); ++n) {
    const Json& entry = flow.messages[n];
    const std::string role = role_of(entry);
    Json item = Json::object();
    item["n"] = n;
    item["role"] = role;
    if (role == "assistant") {
      const Json* text = member(entry, "text");
      const Json* calls = member(entry, "tool_calls");
      item["text"] = text ? *text : Json(nullptr);
      item["tool_calls"] = calls ? *calls : Json(nullptr);
    } else if (role == "tool") {
      Json tool = nullptr;
      const Json* id = member(entry, "tool_call_id");
      const std::string call_id = id && id->is_string() ? id->get<std::string>() : std::string();
      // Walks back from n - 1 to the nearest assistant entry and looks for the call with this id
      // there only. If it is not found, the tool name stays null.
      for (std::size_t back = n; back-- > 0;) {
        if (role_of(flow.messages[back]) != "assistant") continue;
        if (const Json* calls = member(flow.messages[back], "tool_calls"); calls && calls->is_array())
          for (const Json& call : *calls) {
            const Json* cid = member(call, "id");
            const std::string cid_text = cid && cid->is_string() ? cid->get<std::string>() : std::string();
            if (cid_text == call_id) {
              const Json* name = member(call, "name");
              tool = name ? *name : Json(nullptr);
              break;
            }
          }
        break;
      }
      const Json* is_error = member(entry, "is_error");
      item["tool"] = std::move(tool);
      item["result"] = std::string(is_error && *is_error == true ? "error" : "ok") + ", " +
                       std::to_string(char_count(content_text(entry))) + " chars (omitted)";
      // The ids carry the transcript index, and plan_prune builds the same ids from the same
      // positions. Entries in the window must therefore keep their places until the answer
      // arrives.
      questions["keep_call_" + std::to_string(n)] =
          Json{{"instructions", "Does the fact that this tool call happened still matter for finishing the task?"},
               {"type", "noul"}};
      questions["keep_result_" + std::to_string(n)] =
          Json{{"instructions", "Are this tool result's contents still needed verbatim to finish the task?"},
               {"type", "noul"}};
    } else {
      const Json* content = member(entry, "content");
      item["content"] = content ? *content : Json(nullptr);
    }
    transcript.push_back(std::move(item));
  }
  // Without a tool result in the window there is nothing to drop or shorten.
  if (questions.empty()) return false;
  Json task = nullptr;
  if (!flow.messages.empty())
    if (const Json* content = member(flow.messages[0], "content")) {
      const Json* instruction = member(*content, "instruction");
      // Without an instruction member the whole content stands in as the task.
      task = instruction ? *instruction : *content;
    }
  Json request = Json::object();
  request["purpose"] = "fold";
  request["v"] = 1;
  request["from"] = 1;
  request["to"] = to;
  request["state"] = Json{{"task", std::move(task)}, {"transcript", std::move(transcript)}};
  request["questions"] = std::move(questions);
  if (state.exhausted || state.cancel) return false;
  if (flow.next_effect_seq >= env.max_effects_per_attempt) return false;
  // Window and effect number are kept with the flow, because fold_side takes them from this marker
  // and not from the answer.
  emit_decision(env, state, node, task_path, flow, DecideInFlight::Fold{1, to, flow.next_effect_seq},
                std::move(request), commands);
  return true;
}

// Hands the outcome of a decision effect to the side that asked for it. An outcome for an unknown
// flow, or one with no decision in flight, is ignored, so a second delivery changes nothing.
void handle_flow_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        const EffectOutcome& outcome) {
  auto found = state.abstract_flows.find(flow_key(node, task_path));
  if (found == state.abstract_flows.end() || !found->second.deciding) return;
  AbstractFlow& flow = found->second;
  const DecideInFlight deciding = std::move(*flow.deciding);
  // Cleared before the handler runs, so the flow is no longer marked as waiting when its next need
  // is set.
  flow.deciding.reset();
  if (const auto* offer = std::get_if<DecideInFlight::Offer>(&deciding.value))
    offer_side(env, node, flow, offer->effect_seq, outcome);
  else
    fold_side(env, state, node, task_path, flow, std::get<DecideInFlight::Fold>(deciding.value), outcome);
}

}  // namespace kelno::run_core::step
