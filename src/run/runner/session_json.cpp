/*
 * Writes a session as JSON with either a "finished" or a "parked" key beside "run_id"; the sorted
 * writer fixes the key order, so the order of the assignments doesn't matter.
 */
#include "core/json/json_writer.hpp"
#include "run/runner/runner.hpp"

namespace kelno::run::runner {

std::string run_session_json(const RunSession& session) {
  core::Json out = core::Json::object();
  if (const auto* finished = std::get_if<RunSession::Finished>(&session.value)) {
    out["finished"] = run_core::run_outcome_text(finished->outcome);
    out["run_id"] = finished->run_id;
  } else {
    const auto& parked = std::get<RunSession::Parked>(session.value);
    out["parked"] = parked.envelope;
    out["run_id"] = parked.run_id;
  }
  return core::write_sorted(out);
}

}  // namespace kelno::run::runner
