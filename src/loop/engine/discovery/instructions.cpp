// Choosing the pieces of the discover instructions from the policy.
#include "loop/engine/discovery/instructions.hpp"

#include <algorithm>

#include "llm/protocol/instructions.hpp"

namespace kelno::loop {

// Copies the objective, and the minimum counts of whichever drafting kinds the policy enables,
// into options from which the protocol layer builds the text. A disabled kind leaves its minimum
// unset. One lesson-pile brief is enough to turn consolidation on; with no briefs it stays off.
std::string discover_instructions_for(const Policy& policy, std::span<const llm::protocol::FindingBrief> briefs) {
  namespace p = llm::protocol;
  p::DiscoverOptions options;
  options.objective = policy.discover_objective == DiscoverObjective::Learner ? p::DiscoverObjective::Learner
                                                                              : p::DiscoverObjective::ReviewQueue;
  if (policy.skills.enabled) options.skills_min_steps = policy.skills.min_steps;
  if (policy.plans.enabled) options.plans_min_nodes = policy.plans.min_nodes;
  options.consolidation = std::ranges::any_of(
      briefs, [](const p::FindingBrief& b) { return p::is_lesson_pile_analyzer(b.analyzer); });
  return p::discover_instructions(options);
}

}  // namespace kelno::loop
