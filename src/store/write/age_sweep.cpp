/*
 * Turns a cutoff and optional limits into a scope for erase_where, after checking that holds and
 * floors allow it. The same check is handed over as a guard, so a hold placed after the first
 * check can still stop the erasure.
 */
#include "store/write/age_sweep.hpp"

#include "core/authz/ns_scope.hpp"
#include "core/text/unicode.hpp"
#include "store/governance/append_audit.hpp"
#include "store/kelno.hpp"
#include "store/write/erase_where.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {

Result<ErasureReport> forget_older_than_capped(Kelno& store, const std::optional<std::string>& ns_given,
                                               std::int64_t cutoff_ms, std::optional<core::GrainType> grain_type,
                                               std::optional<std::uint64_t> cap, const ErasureAudit* audit) {
  if (cap && *cap == 0) return ErasureReport{};
  std::optional<std::string> ns;
  if (ns_given) {
    // Composed and decomposed spellings must reach the same lookup: e followed by U+0301 becomes
    // U+00E9.
    KELNO_TRY(ns, core::to_nfc(*ns_given));
  }
  AgeScope scope{std::nullopt, cutoff_ms, std::nullopt, cap, std::nullopt};
  if (grain_type) scope.gtype = static_cast<std::uint8_t>(*grain_type);
  if (ns) {
    KELNO_TRY_VOID(core::require_exact_ns("an age-based sweep", *ns));
    KELNO_TRY_VOID(check_age_destruction_allowed(store, ns, cutoff_ms));
    KELNO_TRY(auto ns_id, store.term_lookup(*ns));
    // Must return here: a scope left without ns_id is what the branch for all namespaces builds,
    // so going on would widen the sweep.
    if (!ns_id) {
      if (audit != nullptr) KELNO_TRY_VOID(append_audit(store, (*audit)(0, std::nullopt, {})));
      return ErasureReport{};
    }
    scope.ns_id = *ns_id;
    scope.ns = *ns;
  } else {
    KELNO_TRY_VOID(check_age_destruction_allowed(store, std::nullopt, cutoff_ms));
  }
  // An age sweep overrides no hold: the guard refuses any.
  return erase_where(store, scope, audit, [&]() -> Result<std::optional<HoldRecord>> {
    KELNO_TRY_VOID(check_age_destruction_allowed(store, ns, cutoff_ms));
    return std::nullopt;
  });
}

}  // namespace kelno::store
