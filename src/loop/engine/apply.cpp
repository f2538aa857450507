// Apply: an approved recommendation becomes changes of the memory in one
// audited step. The state is stored only at the end, so a refused or failed
// apply leaves the recommendation approved; what was executed before the
// failure (CAL effects, a promotion's blob, a revert's rollback) stays.
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"

namespace kelno::loop {
namespace {

struct Executed {
  std::vector<std::string> created;
  std::optional<std::string> inverse_cal;
};

LoopError rule_e1(std::string detail) { return LoopError(LoopErrorKind::InvalidProposal, std::move(detail)); }

// Code and adapter revisions apply only under a passing gate run of the
// evaluation set they are pinned to, and only while that set is current.
LoopResult<void> check_gating(const Substrate& substrate, const Recommendation& rec, const GatingEvidence* gating) {
  if (gating == nullptr) {
    return std::unexpected(rule_e1(
        "code and adapter revisions apply only with a recorded gating run (evalset hash + run id + stats) "
        "\xE2\x80\x94 use apply_gated"));
  }
  const std::string pinned = rec.evalset_hash.value_or("");
  if (gating->evalset_hash != pinned) {
    return std::unexpected(rule_e1("gating ran evalset " + gating->evalset_hash +
                                   " but the recommendation is pinned to " + pinned + " (Rule E1)"));
  }
  KELNO_TRY(auto evalset, substrate.grain(pinned));
  if (!evalset) return std::unexpected(rule_e1("pinned evalset " + pinned + " not found in the substrate"));
  if (evalset->superseded_by) {
    return std::unexpected(rule_e1(
        "the pinned evalset was superseded after gating \xE2\x80\x94 the recommendation must re-gate (Rule E1)"));
  }
  if (gating->failed != 0) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(gating->failed, gating->passed, &total)) total = UINT64_MAX;
    return std::unexpected(rule_e1("the gating run failed " + std::to_string(gating->failed) + "/" +
                                   std::to_string(total) + " cases \xE2\x80\x94 a failing gate admits nothing"));
  }
  return {};
}

LoopResult<Executed> execute_cal_proposal(const Substrate& substrate, const CalProposal& proposal) {
  Executed out;
  // Every definition line must be undoable before anything runs. Their
  // inverses go into the one inverse text last line first, so a rollback
  // unwinds them in the reverse of the order they were applied.
  std::vector<std::string> inverses;
  for (std::string_view line : cal_lines(proposal.cal)) {
    if (!is_definition_statement(line)) continue;
    auto inverse = substrate.definition_inverse(line);
    if (!inverse) {
      return std::unexpected(rule_e1("this substrate cannot record a rollback inverse for " +
                                     core::quote_debug(line) +
                                     "; a definition rewrite that ROLLBACK could not undo is refused rather than "
                                     "applied"));
    }
    inverses.push_back(std::move(*inverse));
  }
  KELNO_TRY(auto results, substrate.execute_cal(proposal.cal));
  out.created = created_hashes_of(results);
  if (!inverses.empty()) {
    std::string joined;
    for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
      if (!joined.empty()) joined += '\n';
      joined += *it;
    }
    out.inverse_cal = std::move(joined);
  }
  return out;
}

LoopResult<Executed> promote(const Substrate& substrate, const Recommendation& rec, const DataProposal& proposal,
                             const GatingEvidence* gating) {
  Json object = proposal.data;
  if (auto it = object.find("source"); it != object.end()) {
    const Json source = *it;
    object.erase("source");
    if (source.is_string()) {
      const std::string& text = source.get_ref<const std::string&>();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      KELNO_TRY(std::string address, substrate.put_blob_op(std::span(bytes, text.size())));
      object["code_address"] = std::move(address);
    }
  }
  GrainSpec fact("fact", kLoopNamespace);
  fact.set("subject", rec.target_ref);
  fact.set("relation", rec.action_kind == ActionKind::CodeRevision ? "mg:code_promotion" : "mg:adapter_promotion");
  fact.set("object", core::write_sorted(object));
  fact.set("rec_hash", rec.hash);
  fact.set("gating_evalset", gating != nullptr ? gating->evalset_hash : std::string());
  fact.set("gating_run_id", gating != nullptr ? gating->run_id : std::string());
  KELNO_TRY(std::string address, substrate.put_grain(fact));
  return Executed{{std::move(address)}, std::nullopt};
}

}  // namespace

LoopResult<AppliedRecord> Engine::apply_inner(const Substrate& substrate, std::string_view hash,
                                              std::string_view actor, std::span<const Scope> scopes,
                                              std::string_view because, bool allow_destructive,
                                              const GatingEvidence* gating, std::int64_t now_ms) {
  std::scoped_lock hold(substrate.state_mutex());
  return apply_inner_held(substrate, hash, actor, scopes, because, allow_destructive, gating, now_ms);
}

LoopResult<AppliedRecord> Engine::apply_inner_held(const Substrate& substrate, std::string_view hash,
                                                   std::string_view actor, std::span<const Scope> scopes,
                                                   std::string_view because, bool allow_destructive,
                                                   const GatingEvidence* gating, std::int64_t now_ms) {
  KELNO_TRY_VOID(require_scope(scopes, Scope::Apply, "apply"));
  KELNO_TRY(std::string reason, validate_because(because));
  const std::string_view focus[] = {hash};
  KELNO_TRY(LoopPersisted state, load_persisted(substrate, focus));
  KELNO_TRY(RecStatus status, lookup_status(substrate, state, hash));
  if (status != RecStatus::Approved) {
    return std::unexpected(LoopError(LoopErrorKind::IllegalTransition,
                                     std::string(name(status)) + " -> applied (approve first)"));
  }
  KELNO_TRY(Recommendation rec, load_rec(substrate, hash));
  if (rec.destructive && !(has_scope(scopes, Scope::Admin) && allow_destructive)) {
    return std::unexpected(
        LoopError(LoopErrorKind::DestructiveGated, "destructive apply requires admin scope + allow_destructive"));
  }
  if (is_revision(rec.action_kind)) KELNO_TRY_VOID(check_gating(substrate, rec, gating));

  const std::string key(hash);
  Executed executed;
  if (const auto* cal = std::get_if<CalProposal>(&rec.proposal)) {
    KELNO_TRY(executed, execute_cal_proposal(substrate, *cal));
  } else if (std::holds_alternative<EditProposal>(rec.proposal)) {
    KELNO_TRY_VOID(ensure_executable(rec.action_kind, rec.proposal));
  } else {
    const auto& data = std::get<DataProposal>(rec.proposal);
    if (is_revision(rec.action_kind)) {
      KELNO_TRY(executed, promote(substrate, rec, data, gating));
    } else {
      KELNO_TRY_VOID(ensure_executable(rec.action_kind, rec.proposal));
      const std::string reverted = data.data.at("revert_of").get<std::string>();
      KELNO_TRY_VOID(rollback_held(substrate, reverted, actor, scopes, reason, now_ms));
      // The rollback stored its own change; carry on from what it stored,
      // with the cooldown entries of the reverted recommendation's key.
      auto old = load_rec(substrate, reverted);
      std::vector<std::string_view> keys{hash};
      if (old) keys.push_back(old->dedup_key);
      KELNO_TRY(state, load_persisted(substrate, keys));
      if (old) strike_cooldown(state, old->dedup_key, now_ms);
    }
  }

  AppliedRecord applied;
  applied.applied_at_ms = now_ms;
  applied.target_ref = rec.target_ref;
  applied.rollbackable = rec.rollbackable;
  applied.created_hashes = std::move(executed.created);
  applied.inverse_cal = std::move(executed.inverse_cal);
  applied.metric = rec.metric;
  KELNO_TRY(applied.applied_at_op, substrate.newest_op());

  AuditRecord audit;
  audit.rec_hash = key;
  audit.actor = std::string(actor);
  audit.because = std::move(reason);
  if (gating != nullptr) audit.gating = *gating;
  if (auto it = state.audit_heads.find(key); it != state.audit_heads.end()) audit.prev_audit = it->second;
  audit.at_ms = now_ms;
  audit.observer_type = AuditObserver::Human;
  audit.from_status = RecStatus::Approved;
  audit.to_status = RecStatus::Applied;
  KELNO_TRY(std::string audit_hash, write_audit(substrate, audit));
  state.audit_heads[key] = std::move(audit_hash);
  state.status_index[key] = RecStatus::Applied;
  state.applied[key] = applied;
  KELNO_TRY_VOID(store_persisted(substrate, state));
  return applied;
}

}  // namespace kelno::loop
