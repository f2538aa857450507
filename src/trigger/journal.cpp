// The firing journal: one Observation per firing or delivery, in
// "agent:triggers" whatever the evaluator's namespace. It is the
// evaluator's own record, written by the store directly (not subject to
// the caller's rights), and stored only when no identical one exists. A
// pass's firing is journaled in the transaction that releases its claim.
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/observation.hpp"
#include "store/edges/trigger_state.hpp"
#include "store/write/add_if_novel.hpp"
#include "trigger/evaluator.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::trigger {

core::Observation firing_observation(std::string_view address, const core::Trigger& trigger, const FireOutcome& record,
                                     const std::optional<std::string>& note, std::int64_t now_ms) {
  core::Observation observation("kelno:trigger", "trigger:firing");
  auto& common = observation.common();
  common.namespace_ = "agent:triggers";
  common.created_at = now_ms;
  auto& extra = common.extra_fields;
  extra["trigger"] = std::string(address);
  extra["kind"] = std::string(core::as_str(trigger.kind));
  extra["workflow"] = trigger.workflow;
  extra["items"] = record.items;
  extra["runs_started"] = record.runs_started;
  extra["duplicates"] = record.duplicates;
  if (record.unidentifiable != 0) extra["unidentifiable"] = record.unidentifiable;
  if (record.ingested != 0) extra["ingested"] = record.ingested;
  if (!record.failures.empty()) {
    extra["failures"] = record.failures;
    extra["cursor_held"] = true;
  }
  if (record.seeded) extra["seeded"] = true;
  if (note) extra["note"] = *note;
  return observation;
}

TriggerResult<void> Evaluator::journal(std::string_view address, const core::Trigger& trigger,
                                       const FireOutcome& record, const std::optional<std::string>& note,
                                       std::int64_t now_ms) const {
  const core::Observation observation = firing_observation(address, trigger, record, note, now_ms);
  auto added = facade_->with_store([&](store::Kelno& s) {
    store::MachineryWrite machinery;
    return store::add_dyn_if_novel(s, observation);
  });
  if (!added) return std::unexpected(store_error(added.error()));
  return {};
}

TriggerResult<bool> Evaluator::release_journaled(std::string_view address, const core::Trigger& trigger,
                                                 std::string_view root, const std::string& claimed_text,
                                                 const store::TriggerState& released, const FireOutcome& record,
                                                 std::int64_t now_ms) const {
  core::Observation observation = firing_observation(address, trigger, record, std::nullopt, now_ms);
  auto written = facade_->with_store([&](store::Kelno& s) {
    store::MachineryWrite machinery;
    return store::release_trigger_state(s, root, claimed_text, released, observation);
  });
  if (!written) return std::unexpected(store_error(written.error()));
  return *written;
}

}  // namespace kelno::trigger
