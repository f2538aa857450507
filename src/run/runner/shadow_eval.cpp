// Shadow evaluation: recorded runs re-verified from their journals, or
// replayed under a candidate plan, with no effect dispatched and nothing
// written.
#include "cal/facade/kelno_facade.hpp"
#include "run/runner/runner.hpp"

namespace kelno::run::runner {

ShadowReport Runner::shadow_eval(const std::vector<std::string>& run_ids) const {
  ShadowReport report;
  for (const std::string& id : run_ids) {
    ShadowRun run;
    run.run_id = id;
    // One load of the journal serves the replay and the count.
    auto verified = verify_counting_results(id);
    if (verified) {
      run.consistent = verified->first.verified;
      run.steps = std::move(verified->first.steps);
      run.effects_replayed = verified->second;
    } else {
      run.steps.push_back(VerifyStep{0, "shadow load failed: " + verified.error().to_string(), false});
    }
    report.runs.push_back(std::move(run));
  }
  report.all_consistent = !report.runs.empty();
  for (const ShadowRun& run : report.runs) report.all_consistent = report.all_consistent && run.consistent;
  return report;
}

RunResult<shadow::ShadowPlanReport> Runner::shadow_plan_with(const std::vector<std::string>& run_ids,
                                                             const shadow::ShadowCandidate& candidate,
                                                             bool reexecute) const {
  std::vector<shadow::RunRef> runs;
  runs.reserve(run_ids.size());
  for (const std::string& id : run_ids) runs.emplace_back(id, ns_);
  shadow::ShadowCtx ctx{facade_, principal_, executor_, reexecute};
  return ctx.shadow_plan(runs, candidate);
}

}  // namespace kelno::run::runner
