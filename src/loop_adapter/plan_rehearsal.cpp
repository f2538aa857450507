/*
 * Replays a candidate plan over the runs journaled under an incumbent plan and hands back the
 * replay's report as JSON. The run lookup comes first, since an empty result ends the call without
 * a report; only then is a shadow context built over the caller's facade. Failures of the lookup,
 * the replay or the reading back of the report all come out as Substrate errors.
 */
#include "loop_adapter/plan_rehearsal.hpp"

#include <memory>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run/shadow/report.hpp"
#include "run/shadow/shadow_ctx.hpp"

namespace kelno::loop_adapter {
namespace {

constexpr std::string_view kReplayLabel = "loop:replay";

// Only the run error's text is kept; whatever kind it had is folded into Substrate.
loop::LoopError rehearsal_error(const run_core::RunError& error) {
  return loop::LoopError(loop::LoopErrorKind::Substrate, error.to_string());
}

}  // namespace

loop::LoopResult<std::optional<core::Json>> rehearse_plan(const cal::KelnoFacade& facade,
                                                          std::string_view incumbent_plan,
                                                          const core::Json& candidate) {
  auto runs = run::shadow::runs_of_plan(facade, std::nullopt, incumbent_plan, kRehearsalRuns);
  if (!runs) return std::unexpected(rehearsal_error(runs.error()));
  // No runs is a success holding an empty optional, which callers must tell apart from an error.
  if (runs->empty()) return std::optional<core::Json>();

  // The context borrows the facade for this call only: a pointer that owns
  // nothing.
  run::shadow::ShadowCtx ctx{std::shared_ptr<const cal::KelnoFacade>(std::shared_ptr<void>(), &facade),
                             std::string(kReplayLabel), nullptr, false};
  auto report = ctx.shadow_plan(*runs, run::shadow::ShadowCandidate(run::shadow::ShadowCandidate::Draft{candidate}));
  if (!report) return std::unexpected(rehearsal_error(report.error()));

  // The report's members in sorted-key form, as the engine reads it.
  auto value = core::parse_json(core::write_ordered(run::shadow::shadow_plan_report_to_json(*report)));
  if (!value) {
    return std::unexpected(loop::LoopError(loop::LoopErrorKind::Substrate, "encode replay: " + value.error().to_string()));
  }
  return std::optional<core::Json>(std::move(*value));
}

}  // namespace kelno::loop_adapter
