/*
 * Serialises one run event to a JSON object by streaming it straight into a string, with no JSON
 * tree in between. event_json opens the object, lets the visitor write the members of whichever
 * variant is held, and closes it. Small helpers write the members shared by effect events and
 * leave out unset optionals. Output order is the order of the writer calls, so moving a call
 * changes the text.
 */
#include "run/stream/run_event.hpp"

#include "core/json/json_writer.hpp"
#include "core/overloaded.hpp"

namespace kelno::run::stream {

namespace {

// The opt overloads are chosen by the field's optional type, so a call site reads the same for
// text and numbers. An unset value writes neither key nor null, while an empty string that is set
// is still written.
void opt(core::JsonTextWriter& w, const char* name, const std::optional<std::string>& v) {
  if (v) w.key(name).string(*v);
}
void opt(core::JsonTextWriter& w, const char* name, const std::optional<std::uint64_t>& v) {
  if (v) w.key(name).unsigned_integer(*v);
}
void opt(core::JsonTextWriter& w, const char* name, const std::optional<std::uint32_t>& v) {
  if (v) w.key(name).unsigned_integer(*v);
}

// superstep, node, task_path, attempt, effect_seq: the head of effect events.
void effect_head(core::JsonTextWriter& w, std::uint64_t superstep, const std::string& node,
                 const std::string& task_path, std::uint32_t attempt, std::uint32_t effect_seq) {
  // NodeDispatched and EffectSettled both begin with these five members, so a change here alters
  // both events. At the call, attempt and effect_seq have the same type, and swapping them would
  // still compile.
  w.key("superstep").unsigned_integer(superstep).key("node").string(node).key("task_path").string(task_path);
  w.key("attempt").unsigned_integer(attempt).key("effect_seq").unsigned_integer(effect_seq);
}

}  // namespace

std::string event_json(const RunEvent& event) {
  std::string out;
  // Only a starting capacity; longer events grow the string.
  out.reserve(128);
  core::JsonTextWriter w(out);
  w.begin_object();
  // Each alternative of RunEvent needs a handler here: std::visit does not compile if one is left
  // uncovered, so a new event type must be added to this list.
  std::visit(core::overloaded{
                 [&](const RunStarted& e) { w.key("event").string("RunStarted").key("run_id").string(e.run_id); },
                 [&](const RunResumed& e) { w.key("event").string("RunResumed").key("run_id").string(e.run_id); },
                 [&](const NodeDispatched& e) {
                   w.key("event").string("NodeDispatched");
                   effect_head(w, e.superstep, e.node, e.task_path, e.attempt, e.effect_seq);
                   opt(w, "effect_kind", e.effect_kind);
                   opt(w, "executor_kind", e.executor_kind);
                   opt(w, "agent_name", e.agent_name);
                   opt(w, "tool_name", e.tool_name);
                   opt(w, "tool_call_id", e.tool_call_id);
                   opt(w, "model", e.model);
                   opt(w, "provider", e.provider);
                   opt(w, "max_tokens", e.max_tokens);
                   // No opt overload takes a double, hence the check written out in place.
                   if (e.temperature) w.key("temperature").floating(*e.temperature);
                 },
                 [&](const EffectSettled& e) {
                   w.key("event").string("EffectSettled");
                   effect_head(w, e.superstep, e.node, e.task_path, e.attempt, e.effect_seq);
                   // Written for failures too, so a reader can tell ok false from an absent
                   // member; error_type appears only when it is set.
                   w.key("ok").boolean(e.ok);
                   opt(w, "input_tokens", e.input_tokens);
                   opt(w, "output_tokens", e.output_tokens);
                   opt(w, "finish_reason", e.finish_reason);
                   opt(w, "error_type", e.error_type);
                 },
                 [&](const AskRaised& e) {
                   // An ask at superstep 3 from node "review" with call "c1" gives
                   // {"event":"AskRaised","superstep":3,"node":"review","tool_call_id":"c1"}.
                   w.key("event").string("AskRaised").key("superstep").unsigned_integer(e.superstep);
                   w.key("node").string(e.node).key("tool_call_id").string(e.tool_call_id);
                 },
                 [&](const CheckpointWritten& e) {
                   w.key("event").string("CheckpointWritten").key("superstep").unsigned_integer(e.superstep);
                   w.key("hash").string(e.hash);
                 },
                 [&](const TokenChunk& e) {
                   // A chunk carries neither superstep nor effect_seq, so effect_head cannot be
                   // used for it.
                   w.key("event").string("TokenChunk").key("node").string(e.node).key("task_path").string(
                       e.task_path);
                   w.key("attempt").unsigned_integer(e.attempt).key("text").string(e.text);
                 },
                 [&](const RunFinished& e) {
                   w.key("event").string("RunFinished").key("run_id").string(e.run_id);
                   // dropped_events is written even when it is 0.
                   w.key("outcome").string(e.outcome).key("dropped_events").unsigned_integer(e.dropped_events);
                 },
                 [&](const RunPaused& e) {
                   w.key("event").string("RunPaused").key("run_id").string(e.run_id);
                   w.key("superstep").unsigned_integer(e.superstep).key("paused_by").string(e.paused_by);
                   w.key("because").string(e.because);
                 },
             },
             event);
  w.end_object();
  return out;
}

}  // namespace kelno::run::stream
