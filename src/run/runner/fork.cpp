// Forking a run: a new run that continues a base run from one of its closed
// checkpoints, under the same plan (time travel) or another one (migration).
// Every check runs before the first write; the writes are the manifest with
// its input, the lineage fact and the seed checkpoint, in that order. The
// base run is never written.
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain_common.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/journal/journal_add.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/locked_run.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using run_core::RunError;
using run_core::SchedulerState;

RunError not_fresh(std::string_view run_id) {
  return RunError::journal_tainted("run '" + std::string(run_id) + "' already exists — fork ids must be fresh");
}

bool idle_phase(const Json& state) {
  if (!state.is_object()) return false;
  auto it = state.find("phase");
  return it != state.end() && it->is_string() && it->get<std::string>() == "Idle";
}

}  // namespace

RunResult<core::Hash> Runner::fork(std::string_view base_run_id, std::optional<std::uint64_t> at_superstep,
                                   std::string_view new_run_id, const std::optional<core::Hash>& plan,
                                   const RunOptions& options) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunExecute));
  if (auto valid = core::validate_run_id(new_run_id); !valid) return std::unexpected(err_run(valid.error()));
  KELNO_TRY_VOID(refuse_child_form(new_run_id));
  if (auto existing = load_manifest(new_run_id); existing) {
    return std::unexpected(not_fresh(new_run_id));
  } else if (!manifest::no_such_run(existing.error())) {
    return std::unexpected(existing.error());
  }
  KELNO_TRY(manifest::RunManifest base, load_own_manifest(base_run_id));
  auto view = facade_->with_store([&](store::Kelno& s) { return journal::load(s, ns_, base_run_id); });
  if (!view) return std::unexpected(err_run(view.error()));

  const journal::CheckpointRow* row = nullptr;
  core::Json row_state;
  journal::CheckpointStates states(view->checkpoints);
  if (at_superstep) {
    bool row_idle = false;
    for (std::size_t i = 0; i < view->checkpoints.size(); ++i) {
      const journal::CheckpointRow& r = view->checkpoints[i];
      if (r.superstep != *at_superstep) continue;
      auto state = states.at(i);
      if (!state) return std::unexpected(err_run(state.error()));
      // A superstep parked on an ask has a row before it closed; the
      // closed one is the one to continue from.
      const bool idle = idle_phase(**state);
      if (!row || !row_idle || idle) {
        row = &r;
        row_idle = idle;
        row_state = **state;
      }
    }
    if (!row) {
      return std::unexpected(RunError::manifest_mismatch("run '" + std::string(base_run_id) +
                                                         "' has no checkpoint at superstep " +
                                                         std::to_string(*at_superstep)));
    }
  } else {
    if (view->checkpoints.empty()) {
      return std::unexpected(
          RunError::manifest_mismatch("run '" + std::string(base_run_id) + "' has no checkpoint to fork from"));
    }
    row = &view->checkpoints.back();
    auto state = view->newest_state();
    if (!state) return std::unexpected(err_run(state.error()));
    row_state = std::move(*state);
  }

  auto read = run_core::read_scheduler_state(row_state);
  if (!read) return std::unexpected(RunError::manifest_mismatch("checkpoint state: " + read.error().to_string()));
  SchedulerState state = std::move(*read);
  if (!state.pending_asks.empty() || std::holds_alternative<run_core::Phase::Open>(state.phase.value)) {
    return std::unexpected(RunError::journal_tainted(
        "checkpoint at superstep " + std::to_string(row->superstep) +
        " parked mid-superstep — v1 forks only from closed supersteps (respond or pick another)"));
  }
  if (const auto* finished = std::get_if<run_core::Phase::Finished>(&state.phase.value)) {
    if (!std::holds_alternative<run_core::RunOutcome::BudgetExhausted>(finished->outcome.value)) {
      return std::unexpected(RunError::journal_tainted("base checkpoint is terminal (" +
                                                       run_core::run_outcome_text(finished->outcome) +
                                                       ") — time-travel forks pick an earlier superstep (--at N)"));
    }
    state.phase = run_core::Phase::Idle{};
    state.exhausted.reset();
  }
  const manifest::ForkBase lineage{std::string(base_run_id), row->hash.to_hex(), row->superstep};

  manifest::RunManifest m;
  SchedulerState seed;
  if (plan) {
    KELNO_TRY(run_core::PlanGraph graph, load_plan(*plan));
    manifest::ResolveArgs args{ns_,           std::string(new_run_id), *plan, &graph, principal_, options.budgets,
                               options.ask_ttl_sec, state.context.json(), llm_ != nullptr};
    KELNO_TRY(m, locked_run(*facade_, [&](store::Kelno& s) { return manifest::resolve(s, std::move(args)); }));
    m.llm = llm_pin();
    m = manifest::with_engine_pin(std::move(m));
    m = manifest::with_attribution(std::move(m),
                                   {options.initiator, options.harness_ns, options.allow_confirmation_asks});
    KELNO_TRY(m, manifest::with_decider_pin(std::move(m), decider_pin()));
    KELNO_TRY_VOID(check_read_grants(m.pinned));
    seed = SchedulerState::make(new_run_id, graph);
    seed.context = state.context;
    seed.clock_ms = state.clock_ms;
    if (!seed.node_state.empty()) seed.node_state.set(0, run_core::NodeState::Ready);
  } else {
    m = std::move(base);
    m.run_id = std::string(new_run_id);
    m.principal = principal_;
    m.budgets = options.budgets;
    m.ask_ttl_sec = options.ask_ttl_sec;
    m.initiator = options.initiator;
    m.llm = llm_pin();
    m.engine = manifest::current_engine();
    KELNO_TRY(m, manifest::with_decider_pin(std::move(m), decider_pin()));
    seed = std::move(state);
    seed.run_id = std::string(new_run_id);
    seed.inputs_seen = 0;
  }
  m.fork_of = lineage;

  // Two forks to one new id may both have passed the check above: the
  // claim row lets exactly one of them persist.
  const std::string claim = "runclaim:" + std::string(new_run_id);
  auto claimed = facade_->with_store([&](store::Kelno& s) { return s.meta_cas(claim, std::nullopt, principal_); });
  if (!claimed) return std::unexpected(err_run(claimed.error()));
  if (!*claimed) return std::unexpected(not_fresh(new_run_id));
  auto persisted =
      facade_->with_store([&](store::Kelno& s) { return manifest::persist_with_input(m, s, ns_, std::nullopt); });
  if (!persisted) {
    (void)facade_->with_store([&](store::Kelno& s) { return s.meta_delete(claim); });
    return std::unexpected(err_run(persisted.error()));
  }

  core::Fact fact("run:" + std::string(new_run_id), "mg:fork_of", std::string(base_run_id) + "@" + lineage.base_checkpoint);
  fact.common().namespace_ = std::string(manifest::kHarnessNs);
  fact.common().author_did = principal_;
  fact.common().created_at = static_cast<std::int64_t>(clock_->now_ms());
  // Top-level like the cancel marker's, so the run index lists the fact
  // among the fork's own grains.
  fact.common().extra_fields.emplace("run_id", std::string(new_run_id));
  fact.common().extra_fields.emplace("base_run_id", std::string(base_run_id));
  auto added = facade_->with_store([&](store::Kelno& s) {
    return journal::add_journal_record(s, fact);
  });
  if (!added) return std::unexpected(err_run(added.error()));

  run_core::DecisionRecord record;
  record.superstep = seed.superstep;
  record.clock_open_ms = record.clock_close_ms = seed.clock_ms;
  const Json seed_json = run_core::scheduler_state_to_json(seed);
  auto written = facade_->with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
    // The seed carries the new run's head like every checkpoint a drive
    // writes (run/journal/run_head.hpp).
    KELNO_TRY(const journal::RunHead before, journal::run_head(s, ns_, new_run_id));
    const Json head = journal::carried_head(before, seed_json);
    return journal::write_checkpoint(s, ns_, new_run_id, seed_json, record, static_cast<std::int64_t>(seed.clock_ms),
                                     row->hash, principal_, &head);
  });
  if (!written) return std::unexpected(err_run(written.error()));
  return *written;
}

}  // namespace kelno::run::runner
