// The pass's measurement, drift and discovery legs over the engine's
// configuration.
#include "loop/engine/pass_legs.hpp"

#include "loop/engine/discovery/discover.hpp"
#include "loop/engine/drift/premise_drift.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/outcomes/measure_outcomes.hpp"

namespace kelno::loop {

LoopResult<std::vector<OutcomeInput>> measure_outcomes(const Substrate& substrate, LoopPersisted& state,
                                                       const Engine& engine, std::int64_t now_ms) {
  // The read-only reference cannot bind to this function's own Substrate parameter, so the call
  // goes to the overload that takes a policy instead of recursing.
  return measure_outcomes(static_cast<const SubstrateRead&>(substrate), state, engine.policy, now_ms);
}

LoopResult<DriftLeg> premise_drift(const Substrate& substrate, LoopPersisted& state, bool open_all,
                                   std::int64_t now_ms) {
  DriftLeg leg;
  auto inputs = detect_premise_drift(substrate, state, now_ms);
  // An error here or from the withdrawal drops the whole leg. The pass then returns before its
  // store, so changes made to `state` stay in memory.
  if (!inputs) return std::unexpected(std::move(inputs).error());
  leg.inputs = std::move(*inputs);
  auto withdrawn = withdraw_drifted_open(substrate, state, open_all, now_ms);
  if (!withdrawn) return std::unexpected(std::move(withdrawn).error());
  leg.withdrawn = *withdrawn;
  return leg;
}

DiscoveryLeg discover(const Engine& engine, const Substrate& substrate, const std::vector<Recommendation>& findings,
                      const GrainQuery& since, const std::vector<std::string>& namespaces,
                      std::int64_t now_ms) {
  DiscoveryLeg leg;
  if (!engine.llm) return leg;
  // Borrows the engine's legs for this call. The model is dereferenced, hence the check above,
  // while the grounding model and the decider are passed as pointers that may be null.
  const DiscoveryLegs legs{*engine.llm, engine.ground_llm.get(), engine.decider.get(), engine.policy};
  leg.recommendations = run_discovery(legs, substrate, findings, since, namespaces, now_ms, leg.funnel);
  return leg;
}

}  // namespace kelno::loop
