#pragma once
// Turning one model draft into an executable proposal. Nothing is written;
// the memory is only read (existing grains, plan and CAL checks, plan
// rehearsal) through the substrate. Every failed check, a failed substrate
// call included, ends with no resolution: the draft then stays advisory.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "llm/protocol/draft.hpp"
#include "loop/engine/stamp.hpp"
#include "loop/records/policy.hpp"
#include "loop/records/target_ref.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

std::optional<ResolvedProposal> resolve_proposal(const Substrate& substrate, const llm::protocol::LlmDraft& draft,
                                                 const TargetRef& target, const std::vector<std::string>& cited,
                                                 const std::map<std::string, std::string>& evidence_namespaces,
                                                 const Policy& policy);

}  // namespace kelno::loop
