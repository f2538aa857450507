// Resuming a run from its newest checkpoint: pins checked first, then the
// run's slots and lease are taken, and only under them are the pause release
// and the answers of expired asks written before the run is driven on.
#include <set>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/journal/resume_view.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/drive.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::runner {

namespace {

using run_core::RunError;
using run_core::step::EventIn;

// The engine's scheduler epoch, and with `check_pins` the model and the
// decision backend the run was pinned to.
RunResult<void> check_resume_pins(const Runner& runner, const manifest::RunManifest& m, bool check_pins) {
  const manifest::EnginePin current = manifest::current_engine();
  if (m.engine && m.engine->scheduler_epoch != current.scheduler_epoch) {
    return std::unexpected(RunError::scheduler_epoch_mismatch(m.engine->version, m.engine->scheduler_epoch,
                                                              current.scheduler_epoch));
  }
  if (!check_pins) return {};
  if (m.llm) {
    auto mine = runner.llm_pin();
    if (!mine || !manifest::llm_matches(*m.llm, *mine)) {
      return std::unexpected(RunError::pinned_config_changed(
          manifest::llm_describe(*m.llm), mine ? manifest::llm_describe(*mine) : "no LLM configured"));
    }
  }
  if (!runner.executor().decider()) {
    for (const manifest::PinnedTool& tool : m.pinned) {
      if (tool.executor == "decide") return std::unexpected(RunError::no_decision_backend(tool.node));
    }
  }
  return {};
}

// The state of the newest checkpoint, which must be this run's and fit its
// plan.
RunResult<run_core::SchedulerState> resumed_state(const journal::ResumeView& view, std::string_view run_id,
                                                     const run_core::PlanGraph& plan) {
  auto state = run_core::read_scheduler_state(view.newest_state);
  if (!state) return std::unexpected(RunError::manifest_mismatch("checkpoint state: " + state.error().to_string()));
  if (state->run_id != run_id) {
    return std::unexpected(RunError::manifest_mismatch("checkpoint belongs to run '" + state->run_id + "'"));
  }
  KELNO_TRY_VOID(state->check_fits(plan));
  return std::move(*state);
}

// Slots and lease before any write of this resume; the slots are given
// back when the lease cannot be had.
RunResult<void> take_slots_and_lease(const Runner& runner, std::string_view run_id, const RunOptions& options,
                                     DriveInput& in) {
  if (auto refused = lease::check_ttl(options.lease_ttl_ms)) return std::unexpected(*refused);
  const std::int64_t ttl = options.lease_ttl_ms.value_or(lease::kDefaultTtlMs);
  const std::int64_t claim_at = static_cast<std::int64_t>(runner.clock().now_ms());
  const cal::KelnoFacade& facade = *runner.facade();
  KELNO_TRY(lease::RunSlots slots,
            lease::RunSlots::claim(facade, run_id, runner.principal(), claim_at, ttl, options.slot_caps));
  auto taken = lease::RunLease::acquire(facade, run_id, lease::holder_for(runner.principal(), options.node_id),
                                        claim_at, ttl);
  if (!taken) {
    slots.release(facade);
    return std::unexpected(taken.error());
  }
  in.slots = std::move(slots);
  in.lease = std::move(*taken);
  return {};
}

// A paused run resumed while idle: the pause is released on record.
RunResult<void> release_pause(const Runner& runner, std::string_view run_id, journal::ResumeView& view,
                              std::uint64_t now) {
  const journal::PauseRequest request = *view.pauses.open;
  auto released = runner.facade()->with_store([&](store::Kelno& s) {
    return journal::write_pause_released(s, runner.ns(), run_id, request.request, static_cast<std::int64_t>(now),
                                         runner.principal());
  });
  if (!released) return std::unexpected(err_run(released.error()));
  view.pauses.open.reset();
  view.pauses.paused = false;
  return {};
}

// What the resume knows of one ask it finds: a subgraph child's ask is
// dispatched again when the child no longer waits on it (or it expired), an
// answer already journaled is handed over, and an expired client ask is
// answered on record with a timeout.
struct AskResume {
  const Runner& runner;
  std::string_view run_id;
  const core::Hash& plan_hash;
  const journal::ResumeView& view;
  const run_core::SchedulerState& state;
  const std::vector<run_core::NodeExecutor>& executors;
  std::uint64_t now;

  RunResult<void> one(const std::string& id, const run_core::PendingAsk& pending,
                      std::vector<EventIn>& events) const {
    const bool subgraph = pending.node_idx < executors.size() &&
                          std::holds_alternative<run_core::NodeExecutor::Subgraph>(executors[pending.node_idx].value);
    const bool expired = pending.ask.expires_at_sec &&
                         static_cast<std::int64_t>(now / 1000) > *pending.ask.expires_at_sec;
    if (subgraph) {
      const std::string child = subgraph_run_id(run_id, pending.key.node, pending.key.attempt);
      KELNO_TRY(std::vector<run_core::Ask> open, runner.child_asks(child));
      bool waiting = false;
      for (const run_core::Ask& ask : open) waiting = waiting || ask.tool_call_id == id;
      if (!waiting || expired) events.push_back(EventIn::Redispatch{id});
      return {};
    }
    auto entry = view.entries.find(pending.key);
    if (entry != view.entries.end() && entry->second.outcome) {
      events.push_back(EventIn::AskAnswered{id, *entry->second.outcome});
      return {};
    }
    if (!expired) return {};
    if (pending.node_idx >= executors.size())
      return std::unexpected(RunError::manifest_mismatch("ask node outside manifest"));
    if (entry == view.entries.end())
      return std::unexpected(RunError::journal_tainted("pending ask with no journaled intent"));
    return time_out(id, pending, entry->second.intent_hash, events);
  }

  RunResult<void> time_out(const std::string& id, const run_core::PendingAsk& pending, const core::Hash& intent,
                           std::vector<EventIn>& events) const {
    run_core::EffectOutcome timeout = run_core::EffectOutcome::Failure{run_core::FailCause::Timeout,
                                                                       "client ask expired", 18};
    auto written = runner.facade()->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
      auto result = journal::result_tool(runner.ns(), run_id, plan_hash, pending.key, executors[pending.node_idx],
                                         timeout, state.superstep, static_cast<std::int64_t>(now), runner.principal());
      return journal::write_result(s, intent, result);
    });
    if (!written) return std::unexpected(err_run(written.error()));
    events.push_back(EventIn::AskAnswered{id, std::move(timeout)});
    return {};
  }
};

// The run as a drive continues it, read from its newest checkpoint on
// where its records allow (resume_view.hpp), else from the whole journal.
// With `whole`, from the whole journal always: a drive behind an
// anonymization boundary puts back the placeholders of every model output
// the run has had, so it is handed every outcome.
RunResult<journal::ResumeView> read_journal(const Runner& runner, std::string_view run_id, bool whole) {
  auto read = runner.facade()->with_store([&](store::Kelno& s) -> core::Result<journal::ResumeView> {
    if (!whole) {
      KELNO_TRY(std::optional<journal::ResumeView> tail, journal::read_resume_view(s, runner.ns(), run_id));
      if (tail) return std::move(*tail);
    }
    KELNO_TRY(journal::JournalView view, journal::load(s, runner.ns(), run_id));
    return journal::resume_view_of(std::move(view));
  });
  if (!read) return std::unexpected(err_run(read.error()));
  return std::move(*read);
}

// The newest checkpoint's state; none for a run stopped before its first.
// The entries of its pending asks are then made those of the whole journal.
RunResult<std::optional<run_core::SchedulerState>> checkpointed_state(const Runner& runner,
                                                                      journal::ResumeView& view,
                                                                      std::string_view run_id,
                                                                      const run_core::PlanGraph& plan) {
  if (view.checkpoints == 0) return std::nullopt;
  KELNO_TRY(run_core::SchedulerState state, resumed_state(view, run_id, plan));
  if (view.tail && !state.pending_asks.empty()) {
    std::set<run_core::JournalKey> asked;
    for (const auto& [id, pending] : state.pending_asks) asked.insert(pending.key);
    auto completed = runner.facade()->with_store(
        [&](store::Kelno& s) { return journal::complete_asked(s, runner.ns(), run_id, asked, view); });
    if (!completed) return std::unexpected(err_run(completed.error()));
  }
  return std::optional(std::move(state));
}

std::optional<RunSession> finished_session(const std::optional<run_core::SchedulerState>& state,
                                           std::string_view run_id) {
  if (!state) return std::nullopt;
  const auto* finished = std::get_if<run_core::Phase::Finished>(&state->phase.value);
  if (!finished) return std::nullopt;
  return RunSession{RunSession::Finished{std::string(run_id), finished->outcome}};
}

// Whether the run's journal holds another newest checkpoint than the view's,
// or any record after the view's last.
RunResult<bool> journal_moved(const Runner& runner, const journal::ResumeView& view, std::string_view run_id) {
  auto moved = runner.facade()->with_store([&](store::Kelno& s) -> core::Result<bool> {
    KELNO_TRY(auto after, store::run_fact_grains(s, runner.ns(), run_id, view.last_seq, 1));
    if (!after.empty()) return true;
    KELNO_TRY(std::optional<core::Hash> newest, journal::newest_checkpoint(s, runner.ns(), run_id));
    return newest != view.newest;
  });
  if (!moved) return std::unexpected(err_run(moved.error()));
  return *moved;
}

// A resume that does not drive after all gives its slots and lease back.
void give_back(const Runner& runner, DriveInput& in) {
  if (in.lease) in.lease->release(*runner.facade());
  if (in.slots) in.slots->release(*runner.facade());
}

}  // namespace

RunResult<void> Runner::refuse_finished_on_record(std::string_view run_id) const {
  auto outcome = facade_->with_store([&](store::Kelno& s) { return journal::recorded_outcome(s, run_id); });
  if (!outcome) return std::unexpected(err_run(outcome.error()));
  if (!*outcome) return {};
  return std::unexpected(RunError::journal_tainted(
      "run '" + std::string(run_id) + "' finished (its outcome record says " + **outcome +
      ") but its terminal checkpoint is no longer stored: a record of the run was erased, and the run is not "
      "driven again from what is left of its journal"));
}

namespace {

// From the journal as read under the lease: a run stopped before its first
// checkpoint from its start, any other from its newest checkpoint, with the
// pause released and the answers of expired asks written on record first.
RunResult<RunSession> drive_read(const Runner& runner, std::string_view run_id, const manifest::RunManifest& m,
                                 journal::ResumeView& view, std::optional<run_core::SchedulerState>& state,
                                 DriveInput& in) {
  in.view = &view;
  in.events.clear();
  if (!state) {
    in.state = run_core::SchedulerState::make(run_id, *in.plan);
    in.events.push_back(EventIn::Clock{runner.clock().now_ms()});
    in.events.push_back(EventIn::Start{m.input});
    return drive(runner, in);
  }
  const std::uint64_t now = runner.clock().now_ms();
  const bool idle = std::holds_alternative<run_core::Phase::Idle>(state->phase.value);
  if ((view.pauses.open && view.pauses.paused) && idle) KELNO_TRY_VOID(release_pause(runner, run_id, view, now));
  const bool fork_seed_only = m.fork_of && view.checkpoints == 1;
  if (idle && !fork_seed_only) in.events.push_back(EventIn::Resumed{});
  in.events.push_back(EventIn::Clock{now});

  const std::vector<run_core::NodeExecutor> executors = manifest::executors(m);
  const AskResume asks{runner, run_id, in.plan_hash, view, *state, executors, now};
  for (const auto& [id, pending] : state->pending_asks) KELNO_TRY_VOID(asks.one(id, pending, in.events));
  in.state = std::move(*state);
  return drive(runner, in);
}

}  // namespace

RunResult<RunSession> Runner::resume_run(std::string_view run_id, const RunOptions& options, bool check_pins) const {
  KELNO_TRY(manifest::RunManifest m, load_own_manifest(run_id));
  KELNO_TRY_VOID(check_resume_pins(*this, m, check_pins));
  auto plan_hash = core::Hash::from_hex(m.plan_hash);
  if (!plan_hash || m.plan_hash.size() != 64) return std::unexpected(RunError::manifest_mismatch("bad plan hash"));
  KELNO_TRY(run_core::PlanGraph plan, load_plan(*plan_hash));
  KELNO_TRY(const bool anonymized, anon_boundary_active());
  KELNO_TRY(journal::ResumeView view, read_journal(*this, run_id, anonymized));
  KELNO_TRY(std::optional<run_core::SchedulerState> state, checkpointed_state(*this, view, run_id, plan));
  if (auto finished = finished_session(state, run_id)) return std::move(*finished);
  reached("resume: journal read");

  DriveInput in;
  in.plan = &plan;
  in.plan_hash = *plan_hash;
  in.manifest = &m;
  in.options = &options;
  KELNO_TRY_VOID(take_slots_and_lease(*this, run_id, options, in));
  // From here on a failure leaves the slots and the lease held: the rows
  // expire like a crashed driver's would.

  // Another drive may have held the run between the read and the lease (a
  // cancel's drain, a resume on another thread or in another process) and
  // taken the superstep this read stopped before: driving from the stale
  // read would write a second checkpoint of it, forking the journal. What
  // the lease's last holder wrote is read again under the lease. A drive
  // that finds, at a checkpoint, an answer stored since its read (one no
  // lease holds off) stops before writing it, and the run is read and
  // driven again under the same lease, the answer taken with the rest.
  KELNO_TRY(bool moved, journal_moved(*this, view, run_id));
  for (;;) {
    if (moved) {
      KELNO_TRY(view, read_journal(*this, run_id, anonymized));
      KELNO_TRY(state, checkpointed_state(*this, view, run_id, plan));
      if (auto finished = finished_session(state, run_id)) {
        give_back(*this, in);
        return std::move(*finished);
      }
    }
    if (auto refused = state ? refuse_finished_on_record(run_id) : RunResult<void>(); !refused) {
      give_back(*this, in);
      return std::unexpected(refused.error());
    }
    RunResult<RunSession> driven = drive_read(*this, run_id, m, view, state, in);
    const DriveInput::Overtaken overtaken = std::exchange(in.overtaken, DriveInput::Overtaken::No);
    if (overtaken == DriveInput::Overtaken::No) return driven;
    moved = true;
    if (overtaken == DriveInput::Overtaken::ByAnswer) continue;
    // Another driver wrote a checkpoint under what was this drive's lease:
    // the run is that driver's, unless it has ended.
    KELNO_TRY(view, read_journal(*this, run_id, anonymized));
    KELNO_TRY(state, checkpointed_state(*this, view, run_id, plan));
    give_back(*this, in);
    if (auto finished = finished_session(state, run_id)) return std::move(*finished);
    return driven;
  }
}

}  // namespace kelno::run::runner
