/*
 * Turns the run reports into compact JSON text. Each public function fills a local string through
 * a JsonTextWriter and returns it, so no state outlives a call. The order of the writer calls is
 * the key order of the output, which makes moving a line a change of format. Members already held
 * as JSON values go through sorted(), and the verification and shadow reports share one routine
 * for their step lists.
 */
#include "core/json/json_writer.hpp"
#include "run/runner/reports.hpp"

namespace kelno::run::runner {
namespace {

// Writes only the array, so the caller must have written its key just before. No steps gives [].
void write_steps(core::JsonTextWriter& w, const std::vector<VerifyStep>& steps) {
  w.begin_array();
  for (const VerifyStep& step : steps) {
    w.begin_object();
    w.key("superstep").unsigned_integer(step.superstep);
    w.key("verdict").string(step.verdict);
    w.key("ok").boolean(step.ok);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string verify_report_json(const VerifyReport& report) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("verified").boolean(report.verified).key("steps");
  write_steps(w, report.steps);
  w.end_object();
  return out;
}

std::string inspect_report_json(const InspectReport& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("run_id").string(r.run_id);
  w.key("plan_hash").string(r.plan_hash);
  w.key("principal").string(r.principal);
  // The text is already JSON: string() would quote it into a JSON string. It must hold one
  // complete value, as an empty text would leave the key without one.
  w.key("pinned").verbatim(r.pinned);
  w.key("budgets").sorted(r.budgets);
  w.key("fork_of").sorted(r.fork_of);
  w.key("checkpoints").unsigned_integer(r.checkpoints);
  w.key("journal_entries").unsigned_integer(r.journal_entries);
  w.key("superstep").sorted(r.superstep);
  w.key("phase").sorted(r.phase);
  w.key("spent").sorted(r.spent);
  w.key("pending_asks").sorted(r.pending_asks);
  w.key("limits").sorted(r.limits);
  if (r.pause) w.key("pause").sorted(*r.pause);
  w.end_object();
  return out;
}

std::string shadow_report_json(const ShadowReport& report) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("runs").begin_array();
  for (const ShadowRun& run : report.runs) {
    w.begin_object();
    w.key("run_id").string(run.run_id);
    w.key("consistent").boolean(run.consistent);
    w.key("effects_replayed").unsigned_integer(run.effects_replayed);
    w.key("steps");
    write_steps(w, run.steps);
    w.end_object();
  }
  w.end_array();
  // Copied from the report, not worked out from the runs written above.
  w.key("all_consistent").boolean(report.all_consistent);
  w.key("effect_dispatches").unsigned_integer(report.effect_dispatches);
  w.end_object();
  return out;
}

std::string oversight_report_json(const OversightReport& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("run_id").string(r.run_id);
  w.key("plan_hash").string(r.plan_hash);
  w.key("human_gates").sorted(r.human_gates);
  w.key("authorized_responders").sorted(r.authorized_responders);
  w.key("budgets").sorted(r.budgets);
  w.key("kill_switch").sorted(r.kill_switch);
  w.end_object();
  return out;
}

}  // namespace kelno::run::runner
