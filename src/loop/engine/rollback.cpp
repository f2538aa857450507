// Rollback: undoes an applied recommendation by retracting what its apply
// created and running the inverse it recorded. A rollback that fails
// midway leaves what it retracted retracted and the status applied, so a
// second attempt starts again at the first created grain.
#include <mutex>

#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"

namespace kelno::loop {

LoopResult<void> Engine::rollback(const Substrate& substrate, std::string_view hash, std::string_view actor,
                                  std::span<const Scope> scopes, std::string_view because, std::int64_t now_ms) {
  std::scoped_lock hold(substrate.state_mutex());
  return rollback_held(substrate, hash, actor, scopes, because, now_ms);
}

// Expects the state mutex to be held. Every refusal comes before the first retraction, so a call
// refused for its scope, reason, status or record has undone nothing.
LoopResult<void> Engine::rollback_held(const Substrate& substrate, std::string_view hash, std::string_view actor,
                                       std::span<const Scope> scopes, std::string_view because,
                                       std::int64_t now_ms) {
  KELNO_TRY_VOID(require_scope(scopes, Scope::Apply, "apply"));
  KELNO_TRY(std::string reason, validate_because(because));
  const std::string_view focus[] = {hash};
  KELNO_TRY(LoopPersisted state, load_persisted(substrate, focus));
  KELNO_TRY(RecStatus status, lookup_status(substrate, state, hash));
  if (status != RecStatus::Applied) {
    return std::unexpected(
        LoopError(LoopErrorKind::IllegalTransition, std::string(name(status)) + " -> rolled_back"));
  }
  const std::string key(hash);
  // The iterator is used down to the inverse below, so nothing in between may erase from
  // `state.applied`.
  auto record = state.applied.find(key);
  if (record == state.applied.end()) {
    return std::unexpected(LoopError(LoopErrorKind::NotFound, "no applied record for " + key));
  }
  if (!record->second.rollbackable) {
    return std::unexpected(
        LoopError(LoopErrorKind::IllegalTransition, "recommendation is non-rollbackable (FORGET has no inverse)"));
  }
  const std::string note = "rollback of " + key;
  // Stops at the first failed retraction. The inverse runs only once all created grains are
  // retracted.
  for (const std::string& created : record->second.created_hashes) {
    KELNO_TRY_VOID(substrate.retract_op(created, note));
  }
  if (record->second.inverse_cal) KELNO_TRY_VOID(substrate.execute_cal(*record->second.inverse_cal));

  AuditRecord audit;
  audit.rec_hash = key;
  audit.actor = std::string(actor);
  audit.because = std::move(reason);
  // Links the new audit record to the previous one for this recommendation; without a known head
  // the link stays unset.
  if (auto it = state.audit_heads.find(key); it != state.audit_heads.end()) audit.prev_audit = it->second;
  audit.at_ms = now_ms;
  audit.observer_type = AuditObserver::Human;
  audit.from_status = RecStatus::Applied;
  audit.to_status = RecStatus::RolledBack;
  // The audit record is written before the state changes, so a failed write leaves the status
  // applied.
  KELNO_TRY(std::string audit_hash, write_audit(substrate, audit));
  state.audit_heads[key] = std::move(audit_hash);
  // The entry in `state.applied` stays; it is this status that makes a second rollback fail the
  // check above.
  state.status_index[key] = RecStatus::RolledBack;
  return store_persisted(substrate, state);
}

}  // namespace kelno::loop
