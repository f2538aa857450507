// Until measurement, drift and discovery exist a pass measures nothing,
// withdraws nothing and discovers nothing.
#include "loop/engine/pass_legs.hpp"

namespace kelno::loop {

LoopResult<std::vector<OutcomeInput>> measure_outcomes(const Substrate&, LoopPersisted&, const Engine&,
                                                       std::int64_t) {
  return std::vector<OutcomeInput>{};
}

LoopResult<DriftLeg> premise_drift(const Substrate&, LoopPersisted&, bool, std::int64_t) { return DriftLeg{}; }

DiscoveryLeg discover(const Engine&, const Substrate&, const std::vector<Recommendation>&, std::optional<std::int64_t>,
                      const std::vector<std::string>&, std::int64_t) {
  return DiscoveryLeg{};
}

}  // namespace kelno::loop
