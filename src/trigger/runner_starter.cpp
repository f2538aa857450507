#include "trigger/runner_starter.hpp"

#include <string>

#include "core/hash.hpp"
#include "run/manifest/persist.hpp"

namespace kelno::trigger {

StartOutcome RunnerStarter::start(std::string_view workflow, std::string_view run_id, const core::Json& input) {
  auto plan = core::Hash::from_hex(workflow);
  if (!plan) return StartFailed{"workflow " + std::string(workflow) + ": " + plan.error().to_string()};
  auto session = runner_.start(*plan, std::string(run_id), input, options_);
  if (session) return Started{};
  const auto& error = session.error();
  // The driver refuses a run id that already has a manifest with exactly
  // this code and wording; a repeated firing is then a duplicate.
  if (error.code() == "RUN-E016" && error.to_string().find("already exists") != std::string::npos)
    return AlreadyStarted{};
  return StartFailed{error.to_string()};
}

StartOutcome RunnerStarter::carry_on(std::string_view run_id) {
  // A run its host paused, or one waiting on answers, is not one a crash
  // stopped: driving it on would release the pause or answer its expired
  // asks behind its host's back. It stays as it is.
  auto seen = runner_.inspect(run_id);
  if (!seen && run::manifest::no_such_run(seen.error())) return AlreadyStarted{};
  if (seen && (seen->phase == core::Json("paused") || !seen->pending_asks.empty())) return AlreadyStarted{};
  auto session = runner_.resume_run(run_id, options_, true);
  if (session) return Started{};
  // An item an evaluator without a starter took in has its firing event
  // and no run: there is nothing to drive on.
  if (run::manifest::no_such_run(session.error())) return AlreadyStarted{};
  return StartFailed{"the run " + std::string(run_id) + " an earlier firing started cannot be driven on yet: " +
                     session.error().to_string()};
}

}  // namespace kelno::trigger
