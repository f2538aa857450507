#pragma once
// The output commands of one step, in the order the step machine decided
// them: an Intent is journaled before its effect is carried out and is
// followed at once by its Dispatch (none for a client ask); a superstep's
// Checkpoint follows all of its commands; Finish is always last.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"
#include "run_core/ask.hpp"
#include "run_core/checkpoint_forms.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run_core::step {

// The input handed to an effect, shared by its Intent and its Dispatch, and
// by the plan nodes one superstep hands the same context: that context,
// which grows with the run, is shared with the state (RunContext) rather
// than copied.
using EffectInput = std::shared_ptr<const core::Json>;
inline EffectInput effect_input(core::Json value) { return std::make_shared<const core::Json>(std::move(value)); }

struct Command {
  struct Intent {
    std::uint64_t superstep = 0;
    std::uint64_t clock_ms = 0;
    NodeExecutor executor;
    EffectInput input;  // never null
    JournalKey key;
  };
  struct Dispatch {
    NodeExecutor executor;
    EffectInput input;  // never null
    JournalKey key;
  };
  struct RaiseAsks {
    std::vector<Ask> asks;  // ascending tool_call_id
  };
  struct Checkpoint {
    std::uint64_t superstep = 0;
    StateForm form;  // the state's JSON form, and its patch from the form before
    DecisionRecord record;
  };
  struct Finish {
    RunOutcome outcome;
  };
  using Variant = std::variant<Intent, Dispatch, RaiseAsks, Checkpoint, Finish>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Command> && std::is_constructible_v<Variant, V>)
  Command(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
};

using Commands = std::vector<Command>;

}  // namespace kelno::run_core::step
