/*
 * Deletes one namespace's telemetry rows, checking the name first so a pattern fails even without
 * telemetry; a failed scrub returns before the log is drained.
 */
#include "store/governance/telemetry_scrub.hpp"

#include "core/authz/ns_scope.hpp"
#include "store/kelno.hpp"
#include "store/telemetry.hpp"

namespace kelno::store {

core::Result<void> scrub_namespace_telemetry(Kelno& store, std::string_view ns) {
  KELNO_TRY_VOID(core::require_exact_ns("telemetry scrub", ns));
  Telemetry* telemetry = store.telemetry();
  if (telemetry == nullptr) return {};
  KELNO_TRY_VOID(telemetry->scrub_namespace(ns));
  telemetry->db().drain_log();
  return {};
}

}  // namespace kelno::store
