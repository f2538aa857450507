// Checkpoints and the end of a leg: a checkpoint written under a live lease
// with the journal's head it carries, a finished run's last checkpoint with
// its outcome and the lease given back, and a leg that parks on asks or a
// pause.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "run/journal/answers_after.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/runner/drive_loop.hpp"
#include "run/runner/driver_records.hpp"
#include "run_core/ask.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

RunResult<void> DriveLoop::handle_checkpoint(const Command::Checkpoint& c) {
  const std::uint64_t at = std::max(c.record.clock_open_ms, c.record.clock_close_ms);
  KELNO_TRY_VOID(runner_.broker_cursors().journal(facade_, runner_.executor(), run_id_, at, runner_.principal(),
                                                  in_.manifest->harness_ns));
  // The checkpoint is written only under a live lease.
  KELNO_TRY_VOID(renew_chain());
  runner_.reached("drive: checkpoint");
  KELNO_TRY(std::optional<core::Hash> hash, store_call([&](store::Kelno& s) -> core::Result<std::optional<core::Hash>> {
              const std::optional<core::Json> head = carry(s, *c.form.state);
              return checkpoints_.write(s, runner_.ns(), run_id_, c.form, c.record, static_cast<std::int64_t>(at),
                                        runner_.principal(), head ? &*head : nullptr,
                                        [&] { return still_as_read(s); });
            }));
  if (!hash) return overtaken();
  written_checkpoint();
  emit(stream::CheckpointWritten{c.record.superstep, hash->to_hex()});
  return renew_chain();
}

// Whether the run still stands where this drive read it: its newest
// checkpoint is the one the drive's last write made (or started from), and
// no ask of it was answered behind the drive's back. Asked inside the
// checkpoint's write transaction, where no other writer of the run's
// records can come between the answer and the write: an answer
// (run_respond's own check of the newest checkpoint runs in its
// transaction too) and a checkpoint are then ordered, and whichever commits
// first decides.
core::Result<bool> DriveLoop::still_as_read(store::Kelno& s) {
  KELNO_TRY(std::optional<core::Hash> newest, journal::newest_checkpoint(s, runner_.ns(), run_id_));
  if (newest != checkpoints_.last()) {
    in_.overtaken = DriveInput::Overtaken::ByCheckpoint;
    return false;
  }
  KELNO_TRY(const bool answered,
            journal::answered_after(s, runner_.ns(), run_id_, untaken_asks_, answers_cursor_));
  if (answered) {
    in_.overtaken = DriveInput::Overtaken::ByAnswer;
    return false;
  }
  return true;
}

// A checkpoint the run moved past: nothing of it is written, and the drive
// hands its lease to its caller to read the journal again.
RunResult<void> DriveLoop::overtaken() {
  if (in_.overtaken == DriveInput::Overtaken::No) in_.overtaken = DriveInput::Overtaken::ByCheckpoint;
  return std::unexpected(run_core::RunError::lease_lost(run_id_));
}

// Once a checkpoint is written, the asks it stands on are those whose
// answers this drive cannot take any more.
void DriveLoop::written_checkpoint() {
  untaken_asks_.clear();
  for (const auto& [id, pending] : state_.pending_asks) untaken_asks_.insert(id);
}

// Each checkpoint carries the journal's head before it, so that an
// inspection (a dashboard's first as much as its next) folds only the
// records after the newest checkpoint, whatever the run's length. The
// drive's head folds the records since its last checkpoint (its own and
// any another process journaled beside it) under the same store hold as
// the checkpoint's write. A head that cannot be folded is not carried: the
// head is derived from the journal, and failing to carry it does not fail
// the run.
std::optional<core::Json> DriveLoop::carry(store::Kelno& s, const core::Json& state) {
  if (!head_) return std::nullopt;
  if (!journal::fold_after(s, runner_.ns(), run_id_, *head_)) {
    head_.reset();
    return std::nullopt;
  }
  return journal::carried_head(*head_, state);
}

RunResult<RunSession> DriveLoop::finish(const run_core::RunOutcome& outcome) {
  core::Json state_json = run_core::scheduler_state_to_json(state_);
  run_core::DecisionRecord record;
  record.superstep = state_.superstep;
  record.clock_open_ms = state_.clock_ms;
  record.clock_close_ms = state_.clock_ms;
  // The last checkpoint, the outcome record, the lease and the slots given
  // back are one write. A crash before it leaves the run not ended, and the
  // next resume or cancel ends it whole; written apart, a crash between them
  // would leave it finished for good without its outcome record, or with
  // its lease and slots held until they expire (a finished run is never
  // driven again to give them back).
  core::Observation ending = run_outcome_record(run_id_, in_.plan_hash, outcome, state_, runner_.principal());
  core::Grain* const with[] = {&ending};
  store::MetaChanges meta;
  if (lease_) meta.released.push_back({lease_->key(), lease_->row_text()});
  for (const lease::RunSlots::Held& slot : slots_.held()) meta.released.push_back({slot.key, slot.text});
  runner_.reached("drive: end");
  KELNO_TRY(std::optional<core::Hash> hash, store_call([&](store::Kelno& s) -> core::Result<std::optional<core::Hash>> {
              const std::optional<core::Json> head = carry(s, state_json);
              return checkpoints_.write_last(s, runner_.ns(), run_id_, state_json, record,
                                             static_cast<std::int64_t>(state_.clock_ms), runner_.principal(),
                                             head ? &*head : nullptr, with, meta, [&] { return still_as_read(s); });
            }));
  if (!hash) return std::unexpected(overtaken().error());
  const std::uint64_t dropped = bus_ ? bus_->dropped() : 0;
  emit(stream::RunFinished{run_id_, run_core::run_outcome_text(outcome), dropped});
  release();
  return RunSession{RunSession::Finished{run_id_, outcome}};
}

RunResult<RunSession> DriveLoop::leave() {
  if (envelope_) {
    release();
    return RunSession{RunSession::Parked{run_id_, std::move(*envelope_)}};
  }
  if (pause_pending() && std::holds_alternative<run_core::Phase::Idle>(state_.phase.value)) return park_paused();
  if (!state_.pending_asks.empty()) {
    std::vector<run_core::Ask> asks;
    for (const auto& [id, pending] : state_.pending_asks) asks.push_back(pending.ask);
    release();
    core::Json envelope{{"asks", run_core::asks_to_json(asks)},
                        {"checkpoint", last_checkpoint()},
                        {"kind", "requires_action"},
                        {"run_id", run_id_}};
    return RunSession{RunSession::Parked{run_id_, std::move(envelope)}};
  }
  return std::unexpected(run_core::RunError::store_failure("driver made no progress with no work in flight"));
}

// An idle run with a pause request standing: the pause is applied on
// record and the leg parks.
RunResult<RunSession> DriveLoop::park_paused() {
  const std::int64_t at = now();
  const journal::PauseRequest request = *pause_.open;
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
    return journal::write_pause_applied(s, runner_.ns(), run_id_, request.request, state_.superstep, at,
                                       runner_.principal());
  }));
  emit(stream::RunPaused{run_id_, state_.superstep, request.paused_by, request.because});
  release();
  core::Json envelope{{"asks", core::Json::array()},
                      {"because", request.because},
                      {"checkpoint", last_checkpoint()},
                      {"kind", "paused"},
                      {"paused_at", static_cast<std::uint64_t>(at)},
                      {"paused_by", request.paused_by},
                      {"reason", "paused"},
                      {"requested_at", request.requested_at},
                      {"run_id", run_id_},
                      {"superstep", state_.superstep}};
  return RunSession{RunSession::Parked{run_id_, std::move(envelope)}};
}

}  // namespace kelno::run::runner
