#pragma once
// How a firing starts its workflow. The host implements it (with its run
// driver); without one the evaluator only records items as firing events.
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json_value.hpp"

namespace kelno::trigger {

struct Started {};
// A run with that id exists already; nothing was started.
struct AlreadyStarted {};
struct StartFailed {
  std::string message;
};
using StartOutcome = std::variant<Started, AlreadyStarted, StartFailed>;

class RunStarter {
 public:
  virtual ~RunStarter() = default;
  // `workflow` is the trigger's workflow text trimmed and without a leading
  // scheme (normally 64 hex digits; the starter validates it). Called with
  // no lock of the evaluator held; it may take the store mutex itself.
  virtual StartOutcome start(std::string_view workflow, std::string_view run_id, const core::Json& input) = 0;
  // The run of `run_id`, which a firing a crash stopped (or one whose items
  // failed) started, driven on from where it stopped when it has not ended:
  // Started when it was driven (or had ended), AlreadyStarted when the
  // starter cannot drive runs on, a message when it cannot be driven now
  // (its driver's lease not yet lapsed).
  virtual StartOutcome carry_on(std::string_view run_id) {
    (void)run_id;
    return AlreadyStarted{};
  }
};

}  // namespace kelno::trigger
