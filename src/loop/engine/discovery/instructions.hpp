#pragma once
// The discover instruction text for one request: the objective's base text,
// then the skill and plan paragraphs the policy allows, then the
// consolidation note when a lesson-pile finding is among the briefs.
#include <span>
#include <string>

#include "llm/protocol/request.hpp"
#include "loop/records/policy.hpp"

namespace kelno::loop {

std::string discover_instructions_for(const Policy& policy, std::span<const llm::protocol::FindingBrief> briefs);

}  // namespace kelno::loop
