/*
 * Writes a consent into the grain body, with keys for optional fields only when they are set.
 * is_withdrawal thus has three states: an explicit false is stored and differs from no answer. An
 * empty witness list leaves no key.
 */
#include "core/grain/consent.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Consent::Consent(std::string subject_did) : subject_did(std::move(subject_did)) {}

Result<void> Consent::write_fields(GrainBody& body) const {
  body.put_text("subject_did", subject_did);  // always, also when empty
  if (grantee_did) body.put_text("grantee_did", *grantee_did);
  if (scope) body.put_text("scope", *scope);
  if (is_withdrawal) body.put_bool("is_withdrawal", *is_withdrawal);
  if (basis) body.put_text("basis", *basis);
  if (jurisdiction) body.put_text("jurisdiction", *jurisdiction);
  if (prior_consent) body.put_text("prior_consent", *prior_consent);
  if (!witness_dids.empty()) body.put_text_list("witness_dids", witness_dids);
  return {};
}

}  // namespace kelno::core
