#pragma once
// The legs of a pass that measure what earlier recommendations did and
// what the model finds: outcome measurement, premise drift and discovery.
// The pass calls them in this order; each may change the pass's in-memory
// state, which the pass stores once at its end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop/analyzer/outcome_input.hpp"
#include "loop/engine/run_result.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

class Engine;

// Measures the applied recommendations whose checkpoints are due under the
// engine's policy, records each result in `state.outcomes` (and what was
// measured in `state.measured`), and returns the regressed, costlier or
// otherwise notable ones for the analyzers.
LoopResult<std::vector<OutcomeInput>> measure_outcomes(const Substrate& substrate, LoopPersisted& state,
                                                       const Engine& engine, std::int64_t now_ms);

struct DriftLeg {
  std::vector<OutcomeInput> inputs;  // applied recommendations whose premises changed
  std::uint64_t withdrawn = 0;       // open recommendations withdrawn
};

// Premise drift: applied recommendations whose cited grains changed become
// outcome inputs (recorded in `state.outcomes`), then open recommendations
// whose evidence drifted are withdrawn (`open_all` from the policy) with
// their audit records. Called only when the policy turns drift on.
LoopResult<DriftLeg> premise_drift(const Substrate& substrate, LoopPersisted& state, bool open_all,
                                   std::int64_t now_ms);

struct DiscoveryLeg {
  std::vector<Recommendation> recommendations;  // stamped, hashes unset
  LlmFunnel funnel;
};

// The model leg's findings beside the analyzers' `findings` of this pass;
// called only when the engine has a model leg. Never fails.
DiscoveryLeg discover(const Engine& engine, const Substrate& substrate, const std::vector<Recommendation>& findings,
                      const GrainQuery& since, const std::vector<std::string>& namespaces,
                      std::int64_t now_ms);

}  // namespace kelno::loop
