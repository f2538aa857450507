#pragma once
// The tier-2 records of the facade's destructive operations: what was done
// (or refused), by whom, to which target, why and how many grains it took.
// Targets never hold a data subject in clear, only its fingerprint.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/observation.hpp"
#include "store/write/erasure_report.hpp"

namespace kelno::cal {

// The system clock in epoch milliseconds (0 before the epoch); the store's
// pinned clock does not apply to governance records.
std::int64_t system_now_ms();

// The record of an operation that went through; when a hold was overridden
// its context also carries "hold_overridden" {ns, placed_by, because}.
store::ErasureAudit destruction_audit(std::string actor, std::string action, std::string target,
                                      std::optional<std::string> because);

// The record of a refusal by a legal hold: action "{action}.refused", no
// grains, the refusal's full text as the reason.
core::Observation hold_refusal_record(std::string_view actor, std::string_view action, std::string_view target,
                                      std::string_view refusal);

}  // namespace kelno::cal
