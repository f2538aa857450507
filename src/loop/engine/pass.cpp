// One pass of the loop. The state mutex is held from the state read to its
// store, legs included, so no review or other pass interleaves; a skipped
// or failed pass stores nothing (what it already wrote stays written, and
// the next pass still counts the stored keys as open).
#include <mutex>

#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/gates.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/engine/pass_legs.hpp"

namespace kelno::loop {

LoopResult<RunResult> Engine::run(const Substrate& substrate, const RunOptions& options, std::int64_t now_ms) const {
  std::scoped_lock hold(substrate.state_mutex());
  return run_held(substrate, options, now_ms);
}

LoopResult<RunResult> Engine::run_held(const Substrate& substrate, const RunOptions& options,
                                       std::int64_t now_ms) const {
  KELNO_TRY(LoopPersisted state, load_persisted(substrate));
  KELNO_TRY(NewCounts counts, count_new(substrate, state.state.watermark_ms));
  if (auto skip = pass_gate(options, policy, state.state, counts, now_ms)) return RunResult::skipped(*skip, counts);

  RunResult result;
  result.ran = true;
  result.counts = counts;
  KELNO_TRY(std::vector<OutcomeInput> outcomes, measure_outcomes(substrate, state, *this, now_ms));
  if (policy.premise_drift) {
    KELNO_TRY(DriftLeg drift, premise_drift(substrate, state, policy.premise_drift_open_all, now_ms));
    for (OutcomeInput& input : drift.inputs) outcomes.push_back(std::move(input));
    result.withdrawn = drift.withdrawn;
  }
  const std::optional<std::int64_t> since = options.full_sweep ? std::nullopt : state.state.watermark_ms;
  KELNO_TRY(AnalysisOutput analysis, analysis_pass(substrate, state, options.namespaces, since, now_ms, outcomes));
  result.proposed = analysis.proposed;
  result.deduped = analysis.deduped;
  result.analyzers_run = std::move(analysis.analyzers_run);
  result.analyzers_skipped = std::move(analysis.analyzers_skipped);
  result.llm_funnel = analysis.funnel;
  result.decider = std::move(analysis.decider);

  for (Recommendation& rec : analysis.recommendations) {
    KELNO_TRY(GrainSpec spec, rec.to_grain_spec(kLoopNamespace));
    KELNO_TRY(rec.hash, substrate.put_grain(spec));
    const std::string creator = "engine:" + rec.analyzer;
    AuditRecord audit;
    audit.rec_hash = rec.hash;
    audit.actor = creator;
    audit.because = "analyzer proposed";
    audit.at_ms = now_ms;
    audit.observer_type = AuditObserver::System;
    audit.to_status = RecStatus::Pending;
    KELNO_TRY(std::string audit_hash, write_audit(substrate, audit));
    state.status_index[rec.hash] = RecStatus::Pending;
    state.creators[rec.hash] = creator;
    if (options.actor && rec.origin.kind != Origin::Kind::Builtin) state.co_creators[rec.hash] = *options.actor;
    state.audit_heads[rec.hash] = std::move(audit_hash);
    if (can_auto_apply(substrate, rec)) {
      KELNO_TRY_VOID(auto_apply(substrate, state, rec, now_ms));
      ++result.auto_applied;
    }
    ++result.stored;
  }
  state.state.last_run_ms = now_ms;
  state.state.watermark_ms = now_ms;
  KELNO_TRY_VOID(store_persisted(substrate, state));
  return result;
}

}  // namespace kelno::loop
