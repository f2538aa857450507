#pragma once
// The checkpoint forms of one sequence of states, each made from the one
// before. A state's form is written whole (scheduler_state_to_json) for the
// first checkpoint; after that only the members that changed since the last
// form are written again, and the patch from that form (state_patch.hpp) is
// made from them alone. So a checkpoint costs what its superstep changed,
// not what the state holds, while the forms and patches are exactly those
// that writing each state whole and comparing it with the one before gives.
//
// What changed is found by comparing the state with the parts of the last
// one kept here (arrays, maps, small members). The context, the edge
// resolutions and the per-node and per-edge lists note what changed in them
// since they were marked with the last form's id (RunContext,
// EdgeResolutions, NotedList), and only that is compared;
// one not so marked is compared whole. Map entries are compared as values,
// and values compare looser than their text (1 and 1.0 are equal); the
// step machine never rewrites an entry into such an equal one (asks, send
// tasks, tool calls and round results are written once per key, a flow's
// messages are appended or folded into new ones), and the phase and the
// inbox, which it does rewrite, are compared as text.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/json/json_value.hpp"
#include "run_core/scheduler_state.hpp"

namespace kelno::run_core {

struct StateForm {
  std::shared_ptr<const core::Json> state;  // the whole form, never null
  std::optional<core::Json> patch;          // from the form `patch_of`
  std::uint64_t id = 0;                     // unique in the process
  std::uint64_t patch_of = 0;               // 0 without a patch
};

class CheckpointForms {
 public:
  CheckpointForms() = default;
  CheckpointForms(const CheckpointForms&) = delete;
  CheckpointForms& operator=(const CheckpointForms&) = delete;
  CheckpointForms(CheckpointForms&&) = default;
  CheckpointForms& operator=(CheckpointForms&&) = default;

  // The form of `state`, which is marked with the form's id. The form is
  // changed in place for the next state only when nobody holds it then;
  // otherwise it is copied first.
  StateForm take(SchedulerState& state);

 private:
  StateForm first(SchedulerState& state);

  std::shared_ptr<core::Json> form_;
  std::uint64_t id_ = 0;
  SchedulerState last_;  // the state of `form_`, but for its context and in_res
  std::vector<EdgeResolutions::Entries> last_in_res_;
};

}  // namespace kelno::run_core
