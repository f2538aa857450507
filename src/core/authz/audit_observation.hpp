#pragma once
// Tier-2 audit records: sensitive governance actions (revealing tokens,
// erasing a person, hold overrides and refusals, corpus exports) stored as
// observations in "agent:authz" and linked into one chain. The store's audit
// log decides when to record, assigns the chain position and stores them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/observation.hpp"

namespace kelno::core {

inline constexpr std::string_view kAuditNamespace = "agent:authz";

// "agent" for the prefixes agent:, bot:, job:, svc:, engine: (exact bytes,
// colon included); "human" otherwise.
std::string_view observer_kind(std::string_view actor);

// Takes the next value of the process-wide audit sequence (never persisted)
// into frame_id "tier2:{now_ms}:{seq}"; frame_id is held in memory only, so
// it does not change the record. `subject_ref` is what the context says the
// subjects are referenced by (subject_ref_scheme). Never fails.
Observation audit_observation(std::string_view actor, std::string_view verb, std::string_view target,
                              const std::optional<std::string>& because, std::uint64_t erased,
                              std::int64_t now_ms, std::string_view subject_ref = "sha256-64/hex");

// Links the record at chain position `seq` after `previous` (a reference to
// the previous record), or as the chain's root without one. A context that
// is not an object is left alone; derived_from is set either way.
void chain_audit_observation(Observation& observation, const std::optional<std::string>& previous,
                             std::uint64_t seq);

}  // namespace kelno::core
