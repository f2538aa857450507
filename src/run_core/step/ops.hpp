#pragma once
// The step machine's operations shared between its files. Every one takes
// the environment read only and the state mutably, and appends to the
// command list of the current step; none fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_core/scheduler_state.hpp"
#include "run_core/step/command.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run_core::step {

// The superstep loop, run once per step after the events.
void progress(const StepEnv& env, SchedulerState& state, Commands& commands, bool pause_requested,
              CheckpointForms& forms);

// `context` is the context as an effect input, made on first need and
// shared by the nodes dispatched after it while the context is unchanged.
void dispatch_node(const StepEnv& env, SchedulerState& state, std::size_t node, Commands& commands,
                   EffectInput& context);
void dispatch_send_task(const StepEnv& env, SchedulerState& state, const std::string& task_path,
                        Commands& commands);
// Emits one effect under `executor`: a flow's model turn carries the node's
// own executor, a decision request the decide executor, so the caller names
// it rather than this taking the node's.
void emit_effect(NodeExecutor executor, SchedulerState& state, std::size_t node, std::string_view task_path,
                 JournalKey key, core::Json input, Commands& commands);
void settle_send_task(SchedulerState& state, const std::string& task_path, core::Json output);
void refresh_readiness(const PlanGraph& plan, SchedulerState& state, std::size_t node);
// The first node from `from` on in state `wanted`, or the node count. The
// states are bytes, scanned at memory speed: a superstep of a plan of
// thousands of nodes passes over them several times.
std::size_t next_node_in(const SchedulerState& state, NodeState wanted, std::size_t from);
// Removes "$send" from an object output and returns its entries: an array's
// elements, or the one other value.
std::optional<std::vector<core::Json>> take_send(core::Json& output);

void close_superstep(const StepEnv& env, SchedulerState& state, Commands& commands, CheckpointForms& forms);

void resolve_effect(const StepEnv& env, SchedulerState& state, const JournalKey& key, const EffectOutcome& outcome);
void park_bubbled(SchedulerState& state, std::size_t node, const JournalKey& key, std::vector<Ask> asks);
void drop_bubble(SchedulerState& state, const JournalKey& key);

// Milliseconds from `mark` to `now`; 0 when the clock went back.
inline std::uint64_t ms_since(std::uint64_t now, std::uint64_t mark) { return now > mark ? now - mark : 0; }

// Records a node failure unless one of a lower node index is recorded.
void record_failure(SchedulerState& state, std::size_t node, std::string detail);

// --- model-driven (abstract) nodes ---------------------------------------

// The (node, task path) of every flow that has a need, ascending.
std::vector<std::pair<std::size_t, std::string>> flow_owners(const SchedulerState& state);
// Takes the flow's need and carries it out: the next model turn, or the
// listed tool calls in order.
void drive_flow(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                Commands& commands);
void start_flow(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                core::Json input, Commands& commands);
void dispatch_llm_turn(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                       Commands& commands);
// The attempt of the flow: its send task's, else the node's own.
std::uint32_t flow_attempt(const SchedulerState& state, std::size_t node, std::string_view task_path);
// A message's content as text: a string as is, anything else as compact JSON.
std::string content_text(const core::Json& message);
// Removes the flow, fails the node (and its task) and records the failure.
void fail_abstract_coded(SchedulerState& state, std::size_t node, const std::string& task_path,
                         const std::string& detail);
// The tools the model may call: the whole offer, or those a narrowing
// record keeps, in pin order.
std::vector<OfferedTool> narrowed_offer(const std::vector<OfferedTool>& offered, const std::optional<core::Json>& offer);

// Decision-model consultations of a flow. Each returns true when it emitted
// its request and the flow must wait for the answer; false when nothing was
// asked and nothing changed.
bool emit_offer_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                       Commands& commands);
bool emit_fold_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                      std::size_t to, Commands& commands);
void handle_flow_decide(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        const EffectOutcome& outcome);
// {provider, model, calibrated, latency_ms} copied from a decision.
core::Json decide_provenance(const core::Json& outcome);
// The kept offer indices for a probabilities object, ascending; none when
// some tool has no finite probability.
std::optional<std::vector<std::size_t>> narrow_offer(const core::Json& probabilities,
                                                     const std::vector<OfferedTool>& offered);

void handle_llm_outcome(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        const EffectOutcome& outcome);
void dispatch_flow_tool(const StepEnv& env, SchedulerState& state, std::size_t node, const std::string& task_path,
                        PendingToolCall call, Commands& commands);
void handle_flow_tool_outcome(std::optional<std::uint64_t> bound, SchedulerState& state, std::size_t node,
                              const std::string& task_path, std::uint32_t effect_seq, const EffectOutcome& outcome);
// An oversized tool result as its head and tail and a pointer to the journal.
core::Json bound_tool_content(const core::Json& content, std::optional<std::uint64_t> bound, std::uint32_t attempt,
                              std::uint32_t effect_seq);

// The journal key of a node's or a task's dispatch.
JournalKey dispatch_key(const StepEnv& env, const SchedulerState& state, std::size_t node,
                        std::string_view task_path, std::uint32_t attempt);

}  // namespace kelno::run_core::step
