// One pass of the loop. The state mutex is held from the state read to its
// store, legs included, so no review or other pass interleaves; a skipped
// or failed pass stores nothing (what it already wrote stays written, and
// the next pass still counts the stored keys as open).
#include <functional>
#include <mutex>

#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/gates.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/engine/pass_legs.hpp"

namespace kelno::loop {
namespace {

// Stores the findings of `recs` (setting their addresses) and the records
// of their proposals; returns those records' addresses, in order. Where the
// substrate can name every finding before storing it, both go in one write,
// so that no crash leaves a recommendation without the record of its
// proposal; otherwise the records follow in a second write.
LoopResult<std::vector<std::string>> store_with_proposals(
    const Substrate& substrate, const std::vector<Recommendation*>& recs,
    const std::function<AuditRecord(const Recommendation&)>& audit_of) {
  std::vector<GrainSpec> specs;
  specs.reserve(recs.size() * 2);
  bool named = true;
  for (Recommendation* rec : recs) {
    KELNO_TRY(GrainSpec spec, rec->to_grain_spec(kLoopNamespace));
    KELNO_TRY(std::optional<std::string> address, substrate.address_of(spec));
    named = named && address.has_value();
    if (address) rec->hash = std::move(*address);
    specs.push_back(std::move(spec));
  }
  const std::size_t n = recs.size();
  if (named) {
    for (const Recommendation* rec : recs) specs.push_back(audit_of(*rec).to_grain_spec(kLoopNamespace));
    KELNO_TRY(std::vector<std::string> hashes, substrate.put_grains(specs));
    for (std::size_t i = 0; i < n; ++i) {
      if (hashes[i] != recs[i]->hash)
        return std::unexpected(LoopError(LoopErrorKind::Internal, "recommendation " + recs[i]->hash +
                                                                      " was stored as " + hashes[i]));
    }
    return std::vector<std::string>(hashes.begin() + static_cast<std::ptrdiff_t>(n), hashes.end());
  }
  KELNO_TRY(std::vector<std::string> hashes, substrate.put_grains(specs));
  specs.clear();
  for (std::size_t i = 0; i < n; ++i) {
    recs[i]->hash = std::move(hashes[i]);
    specs.push_back(audit_of(*recs[i]).to_grain_spec(kLoopNamespace));
  }
  return substrate.put_grains(specs);
}

}  // namespace

LoopResult<RunResult> Engine::run(const Substrate& substrate, const RunOptions& options, std::int64_t now_ms) const {
  std::scoped_lock hold(substrate.state_mutex());
  return run_held(substrate, options, now_ms);
}

LoopResult<RunResult> Engine::run_held(const Substrate& substrate, const RunOptions& options,
                                       std::int64_t now_ms) const {
  KELNO_TRY(LoopPersisted state, load_persisted(substrate));
  KELNO_TRY(const NewSince since, new_since(substrate, state.state));
  KELNO_TRY(NewCounts counts, count_new(substrate, since));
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
  const NewSince analysed = options.full_sweep ? NewSince::everything() : since;
  KELNO_TRY(AnalysisOutput analysis, analysis_pass(substrate, state, options.namespaces, analysed, now_ms, outcomes));
  result.proposed = analysis.proposed;
  result.deduped = analysis.deduped;
  result.analyzers_run = std::move(analysis.analyzers_run);
  result.analyzers_skipped = std::move(analysis.analyzers_skipped);
  result.llm_funnel = analysis.funnel;
  result.decider = std::move(analysis.decider);

  // Findings are stored in runs: the records of every finding up to the
  // next one that auto-applies go in one write, then their audit records in
  // a second; an auto-applying finding is stored on its own, after the run
  // before it, so each apply still sees everything stored before it.
  auto audit_of = [&](const Recommendation& rec) {
    AuditRecord audit;
    audit.rec_hash = rec.hash;
    audit.actor = "engine:" + rec.analyzer;
    audit.because = "analyzer proposed";
    audit.at_ms = now_ms;
    audit.observer_type = AuditObserver::System;
    audit.to_status = RecStatus::Pending;
    return audit;
  };
  auto index = [&](const Recommendation& rec, std::string audit_hash) {
    state.status_index[rec.hash] = RecStatus::Pending;
    state.creators[rec.hash] = "engine:" + rec.analyzer;
    if (options.actor && rec.origin.kind != Origin::Kind::Builtin) state.co_creators[rec.hash] = *options.actor;
    state.audit_heads[rec.hash] = std::move(audit_hash);
    ++result.stored;
  };
  std::vector<Recommendation*> run;
  auto store_run = [&]() -> LoopResult<void> {
    if (run.empty()) return {};
    KELNO_TRY(std::vector<std::string> audits, store_with_proposals(substrate, run, audit_of));
    for (std::size_t i = 0; i < run.size(); ++i) index(*run[i], std::move(audits[i]));
    run.clear();
    return {};
  };
  for (Recommendation& rec : analysis.recommendations) {
    if (!can_auto_apply(substrate, rec)) {
      run.push_back(&rec);
      continue;
    }
    KELNO_TRY_VOID(store_run());
    run.push_back(&rec);
    KELNO_TRY(std::vector<std::string> audit, store_with_proposals(substrate, run, audit_of));
    run.clear();
    index(rec, std::move(audit.front()));
    KELNO_TRY_VOID(auto_apply(substrate, state, rec, now_ms));
    ++result.auto_applied;
  }
  KELNO_TRY_VOID(store_run());
  state.state.last_run_ms = now_ms;
  state.state.watermark_ms = now_ms;
  state.state.watermark_op = since.through;
  KELNO_TRY_VOID(store_persisted(substrate, state));
  return result;
}

}  // namespace kelno::loop
