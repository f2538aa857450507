#pragma once
// Tier-2 audit records: observation grains in "agent:authz" that record
// erasures, legal-hold refusals and overrides and reveals. These build the
// record and link it into the memory's chain; append_audit stores it.
//
// The context of a record (keys sorted, as every context):
//   audit "tier2", verb, target, because ("" when none), grains_erased,
//   subject_ref "sha256-64/hex"; the chain adds seq and either
//   previous_audit (the previous record's address) or chain_root true.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/observation.hpp"

namespace kelno::store {

inline constexpr std::string_view kAuditNamespace = "agent:authz";

// "agent" when the actor starts with "agent:", "bot:", "job:", "svc:" or
// "engine:" (bytes, case-sensitive), else "human".
std::string_view observer_kind(std::string_view actor);

// Not stored. `frame_id` is "tier2:{now_ms}:{n}" with n a process-wide
// counter (held in memory only, so it never changes an address); the
// confidence is 0.
core::Observation audit_observation(std::string_view actor, std::string_view verb, std::string_view target,
                                    std::optional<std::string_view> because, std::uint64_t erased,
                                    std::int64_t now_ms);

// With a previous address, derived_from becomes it. When the context is an
// object it gains seq and previous_audit, or chain_root true without one.
void chain_audit_observation(core::Observation& record, const std::optional<std::string>& previous,
                             std::uint64_t seq);

}  // namespace kelno::store
