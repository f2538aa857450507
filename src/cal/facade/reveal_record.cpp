/*
 * Looks up the clear values behind tokens and stores an audit record of the reveal before
 * returning them. reveal_audited gathers a fingerprint for each value found, and reveal_record
 * puts these into the observation's context.
 */
#include "cal/facade/reveal_record.hpp"

#include "core/authz/audit_observation.hpp"
#include "store/governance/anon_reveal.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/kelno.hpp"

namespace kelno::cal {

core::Observation reveal_record(std::string_view actor, std::string_view ns,
                                const std::vector<std::string>& fingerprints, std::string_view subject_ref,
                                std::int64_t at_ms) {
  core::Observation record =
      core::audit_observation(actor, "reveal", ns, std::nullopt, fingerprints.size(), at_ms, subject_ref);
  auto& context = record.common().context;
  // With no fingerprints the key is left out rather than stored as an empty list.
  if (!fingerprints.empty() && context && context->is_object()) (*context)["revealed_fingerprints"] = fingerprints;
  return record;
}

core::Result<Revealed> reveal_audited(store::Kelno& store, std::string_view actor, std::string_view ns,
                                      const std::vector<std::string>& tokens, std::int64_t at_ms) {
  Revealed revealed;
  std::vector<std::string> fingerprints;
  for (const std::string& token : tokens) {
    KELNO_TRY(std::optional<std::string> value, store::anon_reveal(store, ns, token));
    if (value) fingerprints.push_back(store::audit_subject_fingerprint(store.anon(), *value));
    // Unknown tokens get an empty entry and no fingerprint. A repeated token keeps one entry but
    // adds a fingerprint each time.
    revealed.insert_or_assign(token, std::move(value));
  }
  // If the append fails, its error is returned and no value leaves.
  KELNO_TRY_VOID(
      store::append_audit(store, reveal_record(actor, ns, fingerprints, store::audit_subject_ref(store.anon()), at_ms)));
  return revealed;
}

}  // namespace kelno::cal
