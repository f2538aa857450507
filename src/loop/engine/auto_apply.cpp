// Auto-apply: the narrow class of recommendations a host lets the pass
// apply without review. Only the loop's own SUPERSEDE lines that re-state a
// live grain with nothing changed beyond letter case and surrounding white
// space pass the line test; definition rewrites never do.
#include "loop/engine/auto_apply_check.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/records/loop_cal.hpp"
#include "core/text/trim.hpp"

namespace kelno::loop {
namespace {

std::string folded(std::string_view text) { return lowercase_text(core::trim_white_space(text)); }

// The grain's value of one field, where the line test reads it. An
// observation's `content` is read as its `object`, the field the loop's
// SUPERSEDE lines restate.
const Json* grain_field(const GrainRecord& grain, const std::string& key) {
  if (auto it = grain.fields.find(key); it != grain.fields.end()) return &*it;
  if (key == "object" && grain.grain_type == "observation") {
    if (auto it = grain.fields.find("content"); it != grain.fields.end()) return &*it;
  }
  return nullptr;
}

bool line_passes(const SubstrateRead& substrate, std::string_view line) {
  auto own = parse_own_supersede(line);
  if (!own || !own->fields.is_object() || own->fields.empty()) return false;
  auto read = substrate.grain(own->hash);
  if (!read || !*read) return false;
  const GrainRecord& grain = **read;
  // A retired grain, or one that already has a successor: restating it
  // would fork or fail, so it is for a reviewer.
  if (grain.valid_to_ms || grain.superseded_by) return false;
  if (grain.fields.empty()) return false;
  for (const auto& [key, value] : own->fields.items()) {
    if (key == "namespace") {
      if (!value.is_string() || folded(value.get_ref<const std::string&>()) != folded(grain.ns)) return false;
      continue;
    }
    const Json* had = grain_field(grain, key);
    if (had == nullptr) return false;
    if (value.is_string() && had->is_string()) {
      if (folded(value.get_ref<const std::string&>()) != folded(had->get_ref<const std::string&>())) return false;
    } else if (value != *had) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool cal_restates_only(const SubstrateRead& substrate, std::string_view cal) {
  const auto lines = cal_lines(cal);
  // A proposal with no line at all changes nothing a reviewer could judge.
  if (lines.empty()) return false;
  for (std::string_view line : lines) {
    if (!line_passes(substrate, line)) return false;
  }
  return true;
}

LoopResult<void> Engine::auto_apply(const Substrate& substrate, LoopPersisted& state, const Recommendation& rec,
                                    std::int64_t now_ms) {
  const auto* cal = std::get_if<CalProposal>(&rec.proposal);
  if (cal == nullptr) return std::unexpected(LoopError(LoopErrorKind::Internal, "auto-apply of a non-CAL proposal"));
  for (std::string_view line : cal_lines(cal->cal)) {
    if (is_definition_statement(line)) {
      return std::unexpected(LoopError(
          LoopErrorKind::InvalidProposal,
          "a definition rewrite (DEFINE QUERY / DEFINE TEMPLATE) is never auto-applied: it changes what every "
          "future context contains, so it requires a human APPROVE + APPLY with BECAUSE"));
    }
  }
  KELNO_TRY(auto results, substrate.execute_cal(cal->cal));

  AppliedRecord applied;
  applied.applied_at_ms = now_ms;
  applied.target_ref = rec.target_ref;
  applied.rollbackable = rec.rollbackable;
  applied.created_hashes = created_hashes_of(results);
  applied.metric = rec.metric;
  KELNO_TRY(applied.applied_at_op, substrate.newest_op());

  AuditRecord audit;
  audit.rec_hash = rec.hash;
  audit.actor = "policy:auto";
  audit.because = "auto-applied per host policy";
  if (auto it = state.audit_heads.find(rec.hash); it != state.audit_heads.end()) audit.prev_audit = it->second;
  audit.at_ms = now_ms;
  audit.observer_type = AuditObserver::Policy;
  audit.from_status = RecStatus::Pending;
  audit.to_status = RecStatus::Applied;
  KELNO_TRY(std::string audit_hash, write_audit(substrate, audit));
  state.audit_heads[rec.hash] = std::move(audit_hash);
  state.status_index[rec.hash] = RecStatus::Applied;
  state.applied[rec.hash] = std::move(applied);
  return {};
}

}  // namespace kelno::loop
