// Resuming a run from its newest checkpoint: pins checked first, then the
// run's slots and lease are taken, and only under them are the pause release
// and the answers of expired asks written before the run is driven on.
#include "cal/facade/kelno_facade.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/drive.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::runner {

namespace {

using run_core::RunError;
using run_core::step::EventIn;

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

RunResult<RunSession> Runner::resume_run(std::string_view run_id, const RunOptions& options, bool check_pins) const {
  KELNO_TRY(manifest::RunManifest m, load_own_manifest(run_id));
  const manifest::EnginePin current = manifest::current_engine();
  if (m.engine && m.engine->scheduler_epoch != current.scheduler_epoch) {
    return std::unexpected(RunError::scheduler_epoch_mismatch(m.engine->version, m.engine->scheduler_epoch,
                                                              current.scheduler_epoch));
  }
  if (check_pins) {
    if (m.llm) {
      auto mine = llm_pin();
      if (!mine || !manifest::llm_matches(*m.llm, *mine)) {
        return std::unexpected(RunError::pinned_config_changed(
            manifest::llm_describe(*m.llm), mine ? manifest::llm_describe(*mine) : "no LLM configured"));
      }
    }
    if (!executor_->decider()) {
      for (const manifest::PinnedTool& tool : m.pinned) {
        if (tool.executor == "decide") return std::unexpected(RunError::no_decision_backend(tool.node));
      }
    }
  }
  auto plan_hash = core::Hash::from_hex(m.plan_hash);
  if (!plan_hash || m.plan_hash.size() != 64) return std::unexpected(RunError::manifest_mismatch("bad plan hash"));
  KELNO_TRY(run_core::PlanGraph plan, load_plan(*plan_hash));
  auto loaded = facade_->with_store([&](store::Kelno& s) { return journal::load(s, ns_, run_id); });
  if (!loaded) return std::unexpected(err_run(loaded.error()));
  journal::JournalView view = std::move(*loaded);

  DriveInput in;
  in.plan = &plan;
  in.plan_hash = *plan_hash;
  in.manifest = &m;
  in.view = &view;
  in.options = &options;
  if (view.checkpoints.empty()) {
    in.state = run_core::SchedulerState::make(run_id, plan);
    in.events.push_back(EventIn::Clock{clock_->now_ms()});
    in.events.push_back(EventIn::Start{m.input});
    return drive(*this, std::move(in));
  }

  auto stored = view.newest_state();
  if (!stored) return std::unexpected(err_run(stored.error()));
  auto state = run_core::read_scheduler_state(*stored);
  if (!state) return std::unexpected(RunError::manifest_mismatch("checkpoint state: " + state.error().to_string()));
  if (state->run_id != run_id) {
    return std::unexpected(RunError::manifest_mismatch("checkpoint belongs to run '" + state->run_id + "'"));
  }
  KELNO_TRY_VOID(state->check_fits(plan));
  if (const auto* finished = std::get_if<run_core::Phase::Finished>(&state->phase.value)) {
    return RunSession{RunSession::Finished{std::string(run_id), finished->outcome}};
  }
  KELNO_TRY_VOID(refuse_finished_on_record(run_id));

  // Slots and lease before any write of this resume.
  if (auto refused = lease::check_ttl(options.lease_ttl_ms)) return std::unexpected(*refused);
  const std::int64_t ttl = options.lease_ttl_ms.value_or(lease::kDefaultTtlMs);
  const std::int64_t claim_at = static_cast<std::int64_t>(clock_->now_ms());
  KELNO_TRY(lease::RunSlots slots,
            lease::RunSlots::claim(*facade_, run_id, principal_, claim_at, ttl, options.slot_caps));
  auto taken = lease::RunLease::acquire(*facade_, run_id, lease::holder_for(principal_, options.node_id), claim_at, ttl);
  if (!taken) {
    slots.release(*facade_);
    return std::unexpected(taken.error());
  }
  in.slots = std::move(slots);
  in.lease = std::move(*taken);
  auto fail = [&](RunError error) -> RunResult<RunSession> {
    // The rows expire like a crashed driver's would.
    return std::unexpected(std::move(error));
  };

  const std::uint64_t now = clock_->now_ms();
  const bool idle = std::holds_alternative<run_core::Phase::Idle>(state->phase.value);
  if ((view.pauses.open && view.pauses.paused) && idle) {
    const journal::PauseRequest request = *view.pauses.open;
    auto released = facade_->with_store([&](store::Kelno& s) {
      return journal::write_pause_released(s, ns_, run_id, request.request, static_cast<std::int64_t>(now), principal_);
    });
    if (!released) return fail(err_run(released.error()));
    view.pauses.open.reset();
    view.pauses.paused = false;
  }
  const bool fork_seed_only = m.fork_of && view.checkpoints.size() == 1;
  if (idle && !fork_seed_only) in.events.push_back(EventIn::Resumed{});
  in.events.push_back(EventIn::Clock{now});

  const std::vector<run_core::NodeExecutor> executors = manifest::executors(m);
  for (const auto& [id, pending] : state->pending_asks) {
    const bool subgraph = pending.node_idx < executors.size() &&
                          std::holds_alternative<run_core::NodeExecutor::Subgraph>(executors[pending.node_idx].value);
    const bool expired = pending.ask.expires_at_sec &&
                         static_cast<std::int64_t>(now / 1000) > *pending.ask.expires_at_sec;
    if (subgraph) {
      const std::string child = subgraph_run_id(run_id, pending.key.node, pending.key.attempt);
      auto open = child_asks(child);
      if (!open) return fail(open.error());
      bool waiting = false;
      for (const run_core::Ask& ask : *open) waiting = waiting || ask.tool_call_id == id;
      if (!waiting || expired) in.events.push_back(EventIn::Redispatch{id});
      continue;
    }
    auto entry = view.entries.find(pending.key);
    if (entry != view.entries.end() && entry->second.outcome) {
      in.events.push_back(EventIn::AskAnswered{id, *entry->second.outcome});
      continue;
    }
    if (!expired) continue;
    if (pending.node_idx >= executors.size()) return fail(RunError::manifest_mismatch("ask node outside manifest"));
    if (entry == view.entries.end()) return fail(RunError::journal_tainted("pending ask with no journaled intent"));
    run_core::EffectOutcome timeout = run_core::EffectOutcome::Failure{run_core::FailCause::Timeout,
                                                                       "client ask expired", 18};
    auto written = facade_->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
      auto result = journal::result_tool(ns_, run_id, *plan_hash, pending.key, executors[pending.node_idx], timeout,
                                         state->superstep, static_cast<std::int64_t>(now), principal_);
      return journal::write_result(s, entry->second.intent_hash, result);
    });
    if (!written) return fail(err_run(written.error()));
    in.events.push_back(EventIn::AskAnswered{id, std::move(timeout)});
  }
  in.state = std::move(*state);
  return drive(*this, std::move(in));
}

}  // namespace kelno::run::runner
