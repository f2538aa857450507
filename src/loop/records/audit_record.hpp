#pragma once
// The audit observation of one change of a recommendation's review status.
// The records of one recommendation form a chain: each names the previous
// one (the recommendation's audit head in the loop state).
//
// Grain "observation", fields:
//   observation_kind "loop_audit", rec_hash, to_status, actor, observer_type,
//   because, at_ms, derived_from [rec_hash, prev_audit?]  always
//   from_status                                          when known
//   gating_evalset, gating_run_id, gating_passed, gating_failed  when gated
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "loop/records/enums.hpp"
#include "loop/records/grain_spec.hpp"

namespace kelno::loop {

struct AuditRecord {
  std::string rec_hash;
  std::string actor;
  std::string because;
  std::optional<std::string> prev_audit;
  std::optional<GatingEvidence> gating;
  std::int64_t at_ms = 0;
  AuditObserver observer_type = AuditObserver::System;
  RecStatus to_status = RecStatus::Pending;
  std::optional<RecStatus> from_status;  // absent for the record that creates a recommendation

  GrainSpec to_grain_spec(std::string_view ns) const;
};

}  // namespace kelno::loop
