// Apply: an approved recommendation becomes changes of the memory in one
// audited step. Its proposal cannot run in the transaction of its records
// (each line is a write of its own), so the apply is a sequence a retry
// finishes: the record of the apply, marked running, is stored before the
// proposal runs; the audit record and the applied status after it. A crash
// anywhere between leaves the record running, and the same call again runs
// the proposal once more from the same start time, every line finding its
// own work stored (engine.hpp). A refused apply leaves the recommendation
// approved; one that failed otherwise takes back what its lines created,
// as far as it can (a promotion's blob, a revert's rollback stay).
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

// The inverse of every definition line, last line first, so that a
// rollback unwinds them in the reverse of the order they were applied.
// Every one must be undoable before anything runs; none when the proposal
// defines nothing.
LoopResult<std::optional<std::string>> definition_inverses(const Substrate& substrate, const CalProposal& proposal) {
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
  if (inverses.empty()) return std::optional<std::string>();
  std::string joined;
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
    if (!joined.empty()) joined += '\n';
    joined += *it;
  }
  return std::optional<std::string>(std::move(joined));
}

// The promotion fact carries the apply's start as its creation time, so
// that an apply run again stores the same fact rather than a second one.
LoopResult<Executed> promote(const Substrate& substrate, const Recommendation& rec, const DataProposal& proposal,
                             const GatingEvidence* gating, std::int64_t started_ms) {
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
  fact.set("created_at_ms", started_ms);
  KELNO_TRY(std::string address, substrate.put_grain(fact));
  return Executed{{std::move(address)}};
}

// The refusals that need no write, for a recommendation about to be
// applied: a destructive one without consent, a revision without a
// passing gate, a proposal the engine cannot execute.
LoopResult<void> check_appliable(const Substrate& substrate, const Recommendation& rec,
                                 std::span<const Scope> scopes, bool allow_destructive,
                                 const GatingEvidence* gating) {
  if (rec.destructive && !(has_scope(scopes, Scope::Admin) && allow_destructive)) {
    return std::unexpected(
        LoopError(LoopErrorKind::DestructiveGated, "destructive apply requires admin scope + allow_destructive"));
  }
  if (is_revision(rec.action_kind)) KELNO_TRY_VOID(check_gating(substrate, rec, gating));
  return ensure_executable(rec.action_kind, rec.proposal);
}

// The record of an apply about to run: what it is, when it began, and the
// inverse of the definitions it will rewrite, read before they are.
LoopResult<AppliedRecord> begun_record(const Substrate& substrate, const Recommendation& rec, std::int64_t now_ms) {
  AppliedRecord record;
  record.applied_at_ms = now_ms;
  record.target_ref = rec.target_ref;
  record.rollbackable = rec.rollbackable;
  record.metric = rec.metric;
  record.running = true;
  if (const auto* cal = std::get_if<CalProposal>(&rec.proposal)) {
    KELNO_TRY(record.inverse_cal, definition_inverses(substrate, *cal));
  }
  return record;
}

// Whether `state` holds an apply of `key` that was begun and not finished.
bool apply_running(const LoopPersisted& state, const std::string& key) {
  const auto status = state.status_index.find(key);
  const auto record = state.applied.find(key);
  return status != state.status_index.end() && status->second == RecStatus::Approved &&
         record != state.applied.end() && record->second.running;
}

// Runs the proposal of an apply whose record is stored running, then
// stores the audit record of the apply and the state naming it applied.
// A first run that fails stores its record as no longer running (what its
// lines created was taken back): the recommendation is plainly approved
// again. A resumed run that fails stays running, for the next call.
LoopResult<AppliedRecord> run_apply(const Substrate& substrate, LoopPersisted& state, const Recommendation& rec,
                                    std::string_view actor, std::span<const Scope> scopes, std::string reason,
                                    const GatingEvidence* gating, std::int64_t now_ms, bool resumed) {
  const std::string& key = rec.hash;
  AppliedRecord applied = state.applied.at(key);
  auto executed = [&]() -> LoopResult<Executed> {
    if (const auto* cal = std::get_if<CalProposal>(&rec.proposal)) {
      KELNO_TRY(auto results, substrate.execute_proposal(cal->cal, ProposalRun{applied.applied_at_ms, resumed}));
      return Executed{created_hashes_of(results)};
    }
    const auto& data = std::get<DataProposal>(rec.proposal);
    if (is_revision(rec.action_kind)) return promote(substrate, rec, data, gating, applied.applied_at_ms);
    const std::string reverted = data.data.at("revert_of").get<std::string>();
    auto rolled = Engine::rollback_held(substrate, reverted, actor, scopes, reason, now_ms);
    // A resumed apply finds the revert done by its first run.
    if (!rolled && !(resumed && rolled.error().kind() == LoopErrorKind::IllegalTransition)) {
      return std::unexpected(rolled.error());
    }
    // The rollback stored its own change; carry on from what it stored,
    // with the cooldown entries of the reverted recommendation's key.
    auto old = load_rec(substrate, reverted);
    std::vector<std::string_view> keys{key};
    if (old) keys.push_back(old->dedup_key);
    KELNO_TRY(state, load_persisted(substrate, keys));
    if (old) strike_cooldown(state, old->dedup_key, now_ms);
    return Executed{};
  }();
  if (!executed) {
    if (!resumed) {
      applied.running = false;
      state.applied[key] = applied;
      // Best effort: the failure is what the caller needs to see, and a
      // record left running is finished by the next call instead.
      (void)store_persisted(substrate, state);
    }
    return std::unexpected(executed.error());
  }

  applied.running = false;
  applied.created_hashes = std::move(executed->created);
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
  KELNO_TRY_VOID(check_appliable(substrate, rec, scopes, allow_destructive, gating));
  const bool resumed = apply_running(state, rec.hash);
  if (!resumed) {
    KELNO_TRY(state.applied[rec.hash], begun_record(substrate, rec, now_ms));
    KELNO_TRY_VOID(store_persisted(substrate, state));
  }
  return run_apply(substrate, state, rec, actor, scopes, std::move(reason), gating, now_ms, resumed);
}

LoopResult<AppliedRecord> Engine::approve_and_apply_held(const Substrate& substrate, std::string_view hash,
                                                         std::string_view actor, std::span<const Scope> scopes,
                                                         std::string_view because, bool allow_destructive,
                                                         const GatingEvidence* gating, std::int64_t now_ms) {
  KELNO_TRY_VOID(require_scope(scopes, Scope::Review, "review"));
  KELNO_TRY_VOID(require_scope(scopes, Scope::Apply, "apply"));
  KELNO_TRY(std::string reason, validate_because(because));
  const std::string_view focus[] = {hash};
  KELNO_TRY(LoopPersisted state, load_persisted(substrate, focus));
  KELNO_TRY(Recommendation rec, load_rec(substrate, hash));
  KELNO_TRY_VOID(check_appliable(substrate, rec, scopes, allow_destructive, gating));
  const bool resumed = apply_running(state, rec.hash);
  if (!resumed) {
    // The approval and the apply's running record in one write: a crash
    // before it leaves the recommendation pending, one after it an apply
    // the same call finds running.
    KELNO_TRY_VOID(record_review(substrate, state, hash, ReviewDecision::Approve, actor, reason, now_ms, std::nullopt));
    KELNO_TRY(state.applied[rec.hash], begun_record(substrate, rec, now_ms));
    KELNO_TRY_VOID(store_persisted(substrate, state));
  }
  return run_apply(substrate, state, rec, actor, scopes, std::move(reason), gating, now_ms, resumed);
}

}  // namespace kelno::loop
