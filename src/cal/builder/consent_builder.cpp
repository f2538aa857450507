// The consent kind step. A consent names its data subject and must belong to
// a user: the user_id check is this kind's own and runs before the envelope,
// which later sets user_id as given.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::Consent> build_consent_from_json(const Fields& fields) {
  KELNO_TRY(std::string subject_did, require_text(fields, "subject_did", "consent"));
  if (non_blank(read_text(fields, "user_id")) == std::nullopt)
    return std::unexpected(core::KelnoError::validation("consent grains require a non-empty 'user_id' field"));
  core::Consent c(std::move(subject_did));
  c.grantee_did = read_text(fields, "grantee_did");
  c.scope = read_text(fields, "scope");
  if (const auto* v = find_key(fields, "is_withdrawal"); v != nullptr && v->is_boolean())
    c.is_withdrawal = v->get<bool>();
  c.basis = read_text(fields, "basis");
  c.jurisdiction = read_text(fields, "jurisdiction");
  return c;
}

}  // namespace kelno::cal
