#pragma once
// The step machine: one pure function from (environment, state, events) to
// (state, commands). It reads no clock, draws no random number and does no
// I/O; time and results enter only as events and everything to be done
// leaves only as commands, so replaying a run's recorded batches from a
// fresh state gives the same checkpoints byte for byte.
//
// A superstep: Idle -> Open (every Ready node, Queued send task and flow in
// need is dispatched) -> effects resolve -> parked while it waits only for
// people -> closed (fan-out, merge, edges, dead paths, checkpoint) -> Idle.
// Finished is terminal.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_core/checkpoint_forms.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/command.hpp"
#include "run_core/step/event_in.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run_core::step {

// Never fails: events that do not apply are ignored. The caller must pass a
// state that fits the plan (SchedulerState::check_fits) and one executor per
// plan node.
std::pair<SchedulerState, Commands> step(const StepEnv& env, SchedulerState state, const std::vector<EventIn>& events);
// The same, with the checkpoint forms of the steps before: each checkpoint
// then carries its patch from the one before, and costs what changed. The
// caller keeps `forms` for the steps of one run.
std::pair<SchedulerState, Commands> step(const StepEnv& env, SchedulerState state, const std::vector<EventIn>& events,
                                         CheckpointForms& forms);

// Ends the run with `outcome` and appends Command::Finish.
void finish(SchedulerState& state, Commands& commands, RunOutcome outcome);

// The node blamed for a stall: the first DoneOk node with outgoing edges none
// of which ever fired, else the first Waiting node, else node 0.
std::string stalled_culprit(const PlanGraph& plan, const SchedulerState& state);

// The cap on the entries of one `$send` and the ordinals per spawner path.
inline constexpr std::size_t kMaxSendEntries = 4096;

}  // namespace kelno::run_core::step
