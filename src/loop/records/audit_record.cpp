/*
 * Turns one audit record into the grain to be stored, without changing the record or writing
 * anything itself.
 */
#include "loop/records/audit_record.hpp"

namespace kelno::loop {

GrainSpec AuditRecord::to_grain_spec(std::string_view ns) const {
  core::Json derived_from = core::Json::array({rec_hash});
  // The recommendation's hash stays first; the record that starts a chain has no second entry.
  if (prev_audit) derived_from.push_back(*prev_audit);
  GrainSpec spec("observation", ns);
  spec.set("observation_kind", "loop_audit")
      .set("rec_hash", rec_hash)
      .set("to_status", std::string(name(to_status)))
      .set("actor", actor)
      .set("observer_type", std::string(name(observer_type)))
      .set("because", because)
      .set("at_ms", at_ms)
      .set("derived_from", std::move(derived_from));
  if (from_status) spec.set("from_status", std::string(name(*from_status)));
  // The four gating fields appear together or not at all, and an ungated change has no such keys
  // rather than nulls.
  if (gating) {
    spec.set("gating_evalset", gating->evalset_hash)
        .set("gating_run_id", gating->run_id)
        .set("gating_passed", gating->passed)
        .set("gating_failed", gating->failed);
  }
  return spec;
}

}  // namespace kelno::loop
