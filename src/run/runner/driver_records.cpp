/*
 * Builds the observations the harness keeps about a run, all from one shared base that sets the
 * subject, namespace, time and run id. A redelivery note is stored at once, while the outcome
 * record is returned unstored, so its caller has to write it.
 */
#include "run/runner/driver_records.hpp"

#include "core/grain/observation.hpp"
#include "run/journal/journal_add.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/effect_helpers.hpp"
#include "store/kelno.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {

namespace {

core::Observation harness_observation(std::string_view run_id, std::string object, std::uint64_t created_at,
                                      std::string_view principal) {
  core::Observation obs{std::string(principal), "system"};
  // For a run id "r1" the subject is "run:r1", while the extra field run_id keeps the bare "r1".
  obs.subject = "run:" + std::string(run_id);
  obs.object = std::move(object);
  obs.common().namespace_ = std::string(manifest::kHarnessNs);
  obs.common().created_at = static_cast<std::int64_t>(created_at);
  obs.common().extra_fields.emplace("run_id", std::string(run_id));
  return obs;
}

}  // namespace

core::Result<core::Hash> write_redelivery(store::Kelno& store, std::string_view run_id, std::string text,
                                          std::uint64_t created_at, std::string_view principal) {
  const core::Observation obs = harness_observation(run_id, std::move(text), created_at, principal);
  // Never read again; its lifetime spans the add below, so it must stay declared before it.
  store::MachineryWrite machinery;
  KELNO_TRY(auto added, store::add_dyn_if_novel(store, obs));
  return added.first;
}

core::Observation run_outcome_record(std::string_view run_id, const core::Hash& plan_hash,
                                     const run_core::RunOutcome& outcome, const run_core::SchedulerState& state,
                                     std::string_view principal) {
  // Dated by the state's clock rather than by a fresh reading, so the record depends on the
  // arguments alone.
  core::Observation obs = harness_observation(run_id, run_outcome_label(outcome), state.clock_ms, principal);
  auto& extra = obs.common().extra_fields;
  extra.emplace("observation_kind", "run_outcome");
  extra.emplace("plan_hash", plan_hash.to_hex());
  extra.emplace("spent_input_tokens", state.spent.input_tokens);
  extra.emplace("spent_output_tokens", state.spent.output_tokens);
  extra.emplace("spent_usd_micros", state.spent.usd_micros);
  extra.emplace("spent_wall_ms", state.spent.wall_ms);
  extra.emplace("spent_supersteps", state.spent.supersteps);
  // Left out at zero, unlike the spent counters, which are written even then; a reader must take a
  // missing field as no folds.
  if (state.folds != 0) extra.emplace("folds", state.folds);
  // A stall names its node; a failure at node "a" with detail "timeout" gives "a: timeout". Other
  // outcomes carry no outcome_detail.
  if (const auto* stalled = std::get_if<run_core::RunOutcome::Stalled>(&outcome.value)) {
    extra.emplace("outcome_detail", stalled->node);
  } else if (const auto* failed = std::get_if<run_core::RunOutcome::Failed>(&outcome.value)) {
    extra.emplace("outcome_detail", failed->node + ": " + failed->detail);
  }
  return obs;
}

}  // namespace kelno::run::runner
