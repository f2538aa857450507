// Review: a reviewer approves or rejects a pending recommendation with a
// reason. The state is stored only as the last step, so a failure leaves
// status, audit head and cooldowns as they were (an audit grain already
// written stays, referenced by nothing).
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"

namespace kelno::loop {

LoopResult<void> Engine::review(const Substrate& substrate, std::string_view hash, ReviewDecision decision,
                                std::string_view actor, std::span<const Scope> scopes, std::string_view because,
                                std::int64_t now_ms) {
  std::scoped_lock hold(substrate.state_mutex());
  return review_held(substrate, hash, decision, actor, scopes, because, now_ms);
}

LoopResult<void> Engine::review_held(const Substrate& substrate, std::string_view hash, ReviewDecision decision,
                                     std::string_view actor, std::span<const Scope> scopes,
                                     std::string_view because, std::int64_t now_ms) {
  KELNO_TRY_VOID(require_scope(scopes, Scope::Review, "review"));
  KELNO_TRY(std::string reason, validate_because(because));
  // A rejection strikes the recommendation's deduplication key, whose
  // cooldown entries are read with the recommendation's own. One that can
  // no longer be read is still rejected, only without a strike.
  std::optional<std::string> struck;
  if (decision == ReviewDecision::Reject) {
    if (auto rec = load_rec(substrate, hash)) struck = std::move(rec->dedup_key);
  }
  std::vector<std::string_view> focus{hash};
  if (struck) focus.push_back(*struck);
  KELNO_TRY(LoopPersisted state, load_persisted(substrate, focus));
  KELNO_TRY_VOID(record_review(substrate, state, hash, decision, actor, std::move(reason), now_ms, struck));
  return store_persisted(substrate, state);
}

LoopResult<void> Engine::record_review(const Substrate& substrate, LoopPersisted& state, std::string_view hash,
                                       ReviewDecision decision, std::string_view actor, std::string reason,
                                       std::int64_t now_ms, const std::optional<std::string>& struck) {
  KELNO_TRY(RecStatus status, lookup_status(substrate, state, hash));
  const RecStatus wanted = decision == ReviewDecision::Approve ? RecStatus::Approved : RecStatus::Rejected;
  if (status != RecStatus::Pending) {
    return std::unexpected(LoopError(LoopErrorKind::IllegalTransition,
                                     std::string(name(status)) + " -> " + std::string(name(wanted))));
  }
  const std::string key(hash);
  if (decision == ReviewDecision::Approve) {
    // Creators may dismiss their own findings, never wave them through.
    if (auto it = state.creators.find(key); it != state.creators.end() && it->second == actor) {
      return std::unexpected(
          LoopError(LoopErrorKind::SelfApproval, std::string(actor) + " created this recommendation"));
    }
    if (auto it = state.co_creators.find(key); it != state.co_creators.end() && it->second == actor) {
      return std::unexpected(LoopError(LoopErrorKind::SelfApproval,
                                       std::string(actor) + " triggered the run that authored this recommendation"));
    }
  }

  AuditRecord audit;
  audit.rec_hash = key;
  audit.actor = std::string(actor);
  audit.because = std::move(reason);
  if (auto it = state.audit_heads.find(key); it != state.audit_heads.end()) audit.prev_audit = it->second;
  audit.at_ms = now_ms;
  audit.observer_type = AuditObserver::Human;
  audit.from_status = RecStatus::Pending;
  audit.to_status = wanted;
  KELNO_TRY(std::string audit_hash, write_audit(substrate, audit));

  state.audit_heads[key] = std::move(audit_hash);
  state.status_index[key] = wanted;
  if (struck) strike_cooldown(state, *struck, now_ms);
  return {};
}

}  // namespace kelno::loop
