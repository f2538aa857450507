// Forking a run: a new run that continues a base run from one of its closed
// checkpoints, under the same plan (time travel) or another one (migration).
// Every check runs before the first write. The writes are one transaction:
// the claim of the new id, the manifest and its link, the lineage fact and
// the seed checkpoint, so that a fork cut short leaves nothing of itself
// (and its id free), never a run without its seed. The base run is never
// written.
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain_common.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/locked_run.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/write_versions.hpp"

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

// The new id: valid, not of a subgraph child's form, and no run's yet.
RunResult<void> check_new_id(const Runner& runner, std::string_view new_run_id) {
  if (auto valid = core::validate_run_id(new_run_id); !valid) return std::unexpected(err_run(valid.error()));
  KELNO_TRY_VOID(refuse_child_form(new_run_id));
  if (auto existing = runner.load_manifest(new_run_id); existing) return std::unexpected(not_fresh(new_run_id));
  else if (!manifest::no_such_run(existing.error())) return std::unexpected(existing.error());
  return {};
}

// The base run's checkpoint the fork continues from, and its stored state.
struct ForkPoint {
  const journal::CheckpointRow* row = nullptr;
  Json state;
};

// At `superstep`: a superstep parked on an ask has a row before it closed,
// and the closed one is the one to continue from.
RunResult<ForkPoint> point_at(const journal::JournalView& view, std::string_view base_run_id,
                              std::uint64_t superstep) {
  ForkPoint point;
  bool row_idle = false;
  journal::CheckpointStates states(view.checkpoints);
  for (std::size_t i = 0; i < view.checkpoints.size(); ++i) {
    const journal::CheckpointRow& r = view.checkpoints[i];
    if (r.superstep != superstep) continue;
    auto state = states.at(i);
    if (!state) return std::unexpected(err_run(state.error()));
    const bool idle = idle_phase(**state);
    if (!point.row || !row_idle || idle) {
      point.row = &r;
      row_idle = idle;
      point.state = **state;
    }
  }
  if (!point.row) {
    return std::unexpected(RunError::manifest_mismatch("run '" + std::string(base_run_id) +
                                                       "' has no checkpoint at superstep " + std::to_string(superstep)));
  }
  return point;
}

// The newest checkpoint when no superstep is asked for.
RunResult<ForkPoint> fork_point(const journal::JournalView& view, std::string_view base_run_id,
                                std::optional<std::uint64_t> at_superstep) {
  if (at_superstep) return point_at(view, base_run_id, *at_superstep);
  if (view.checkpoints.empty()) {
    return std::unexpected(
        RunError::manifest_mismatch("run '" + std::string(base_run_id) + "' has no checkpoint to fork from"));
  }
  auto state = view.newest_state();
  if (!state) return std::unexpected(err_run(state.error()));
  return ForkPoint{&view.checkpoints.back(), std::move(*state)};
}

// The state a fork may continue: a closed superstep's, or the end of a run
// that exhausted its budget, opened again.
RunResult<SchedulerState> continued_state(const ForkPoint& point) {
  auto read = run_core::read_scheduler_state(point.state);
  if (!read) return std::unexpected(RunError::manifest_mismatch("checkpoint state: " + read.error().to_string()));
  SchedulerState state = std::move(*read);
  if (!state.pending_asks.empty() || std::holds_alternative<run_core::Phase::Open>(state.phase.value)) {
    return std::unexpected(RunError::journal_tainted(
        "checkpoint at superstep " + std::to_string(point.row->superstep) +
        " parked mid-superstep — v1 forks only from closed supersteps (respond or pick another)"));
  }
  if (const auto* finished = std::get_if<run_core::Phase::Finished>(&state.phase.value)) {
    if (!std::holds_alternative<run_core::RunOutcome::BudgetExhausted>(finished->outcome.value)) {
      return std::unexpected(RunError::journal_tainted("base checkpoint is terminal (" +
                                                       run_core::run_outcome_text(finished->outcome) +
                                                       ") — time-travel forks pick an earlier superstep (at_superstep=N)"));
    }
    state.phase = run_core::Phase::Idle{};
    state.exhausted.reset();
  }
  return state;
}

// The new run's manifest and the state its seed checkpoint stores.
struct ForkedRun {
  manifest::RunManifest manifest;
  SchedulerState seed;
};

// Migration: the manifest resolved afresh under `plan`, the seed starting
// its first node with the base's context and clock.
RunResult<ForkedRun> under_plan(const Runner& runner, const core::Hash& plan, std::string_view new_run_id,
                                const SchedulerState& state, const RunOptions& options) {
  KELNO_TRY(run_core::PlanGraph graph, runner.load_plan(plan));
  manifest::ResolveArgs args{runner.ns(),   std::string(new_run_id), plan, &graph, runner.principal(), options.budgets,
                             options.ask_ttl_sec, state.context.json(), runner.llm() != nullptr};
  ForkedRun out;
  KELNO_TRY(out.manifest,
            locked_run(*runner.facade(), [&](store::Kelno& s) { return manifest::resolve(s, std::move(args)); }));
  out.manifest.llm = runner.llm_pin();
  out.manifest = manifest::with_engine_pin(std::move(out.manifest));
  out.manifest = manifest::with_attribution(std::move(out.manifest),
                                            {options.initiator, options.harness_ns, options.allow_confirmation_asks});
  KELNO_TRY(out.manifest, manifest::with_decider_pin(std::move(out.manifest), runner.decider_pin()));
  KELNO_TRY_VOID(runner.check_read_grants(out.manifest.pinned));
  out.seed = SchedulerState::make(new_run_id, graph);
  out.seed.context = state.context;
  out.seed.clock_ms = state.clock_ms;
  if (!out.seed.node_state.empty()) out.seed.node_state.set(0, run_core::NodeState::Ready);
  return out;
}

// Time travel: the base's manifest under the new id and this runner's
// principal, options and pins, the seed the base's state.
RunResult<ForkedRun> same_plan(const Runner& runner, manifest::RunManifest base, std::string_view new_run_id,
                               SchedulerState state, const RunOptions& options) {
  ForkedRun out;
  out.manifest = std::move(base);
  out.manifest.run_id = std::string(new_run_id);
  out.manifest.principal = runner.principal();
  out.manifest.budgets = options.budgets;
  out.manifest.ask_ttl_sec = options.ask_ttl_sec;
  out.manifest.initiator = options.initiator;
  out.manifest.llm = runner.llm_pin();
  out.manifest.engine = manifest::current_engine();
  KELNO_TRY(out.manifest, manifest::with_decider_pin(std::move(out.manifest), runner.decider_pin()));
  out.seed = std::move(state);
  out.seed.run_id = std::string(new_run_id);
  out.seed.inputs_seen = 0;
  return out;
}

// The fact naming the base run and checkpoint the fork continues.
core::Fact lineage_fact(const Runner& runner, std::string_view new_run_id, const manifest::ForkBase& lineage) {
  core::Fact fact("run:" + std::string(new_run_id), "mg:fork_of", lineage.base_run + "@" + lineage.base_checkpoint);
  fact.common().namespace_ = std::string(manifest::kHarnessNs);
  fact.common().author_did = runner.principal();
  fact.common().created_at = static_cast<std::int64_t>(runner.clock().now_ms());
  // Top-level like the cancel marker's, so the run index lists the fact
  // among the fork's own grains.
  fact.common().extra_fields.emplace("run_id", std::string(new_run_id));
  fact.common().extra_fields.emplace("base_run_id", lineage.base_run);
  return fact;
}

// The claim, the manifest and its link, the lineage fact and the seed
// checkpoint in one transaction. Two forks to one new id may both have
// passed the freshness check: the claim row lets exactly one of them write.
RunResult<core::Hash> write_fork(const Runner& runner, std::string_view new_run_id, const ForkedRun& forked,
                                 const manifest::ForkBase& lineage, const core::Hash& base_checkpoint) {
  core::Fact fact = lineage_fact(runner, new_run_id, lineage);
  auto built = manifest::manifest_grains(forked.manifest, runner.ns(), std::nullopt, fact.common().created_at);
  if (!built) return std::unexpected(err_run(built.error()));
  manifest::ManifestGrains& grains = *built;
  run_core::DecisionRecord record;
  record.superstep = forked.seed.superstep;
  record.clock_open_ms = record.clock_close_ms = forked.seed.clock_ms;
  const Json seed_json = run_core::scheduler_state_to_json(forked.seed);
  const store::MetaChanges claim{store::MetaRow{manifest::run_claim_key(new_run_id), runner.principal()}, {}};
  auto written = runner.facade()->with_store([&](store::Kelno& s) -> core::Result<std::optional<core::Hash>> {
    // The seed carries the new run's head like every checkpoint a drive
    // writes (run/journal/run_head.hpp).
    KELNO_TRY(const journal::RunHead before, journal::run_head(s, runner.ns(), new_run_id));
    const Json head = journal::carried_head(before, seed_json);
    core::State seed = journal::checkpoint_grain(runner.ns(), new_run_id, seed_json, record,
                                                 static_cast<std::int64_t>(forked.seed.clock_ms), base_checkpoint,
                                                 runner.principal(), &head);
    const store::NextVersion versions[] = {{std::nullopt, &grains.config},
                                           {std::nullopt, &grains.link},
                                           {std::nullopt, &fact},
                                           {std::nullopt, &seed}};
    store::MachineryWrite machinery;
    KELNO_TRY(auto hashes, store::write_versions_with(s, versions, claim));
    if (!hashes) return std::optional<core::Hash>{};
    return std::optional(hashes->back());
  });
  if (!written) return std::unexpected(err_run(written.error()));
  if (!*written) return std::unexpected(not_fresh(new_run_id));
  return **written;
}

}  // namespace

RunResult<core::Hash> Runner::fork(std::string_view base_run_id, std::optional<std::uint64_t> at_superstep,
                                   std::string_view new_run_id, const std::optional<core::Hash>& plan,
                                   const RunOptions& options) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunExecute));
  KELNO_TRY_VOID(check_new_id(*this, new_run_id));
  KELNO_TRY(manifest::RunManifest base, load_own_manifest(base_run_id));
  auto view = facade_->with_store([&](store::Kelno& s) { return journal::load(s, ns_, base_run_id); });
  if (!view) return std::unexpected(err_run(view.error()));
  KELNO_TRY(const ForkPoint point, fork_point(*view, base_run_id, at_superstep));
  KELNO_TRY(SchedulerState state, continued_state(point));
  const manifest::ForkBase lineage{std::string(base_run_id), point.row->hash.to_hex(), point.row->superstep};
  KELNO_TRY(ForkedRun forked, plan ? under_plan(*this, *plan, new_run_id, state, options)
                                   : same_plan(*this, std::move(base), new_run_id, std::move(state), options));
  forked.manifest.fork_of = lineage;
  return write_fork(*this, new_run_id, forked, lineage, point.row->hash);
}

}  // namespace kelno::run::runner
