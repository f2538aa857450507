#include "store/write/forget_subject.hpp"

#include "core/text/unicode.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/scrub_anon_identities.hpp"
#include "store/kelno.hpp"
#include "store/write/erase_where.hpp"
#include "store/write/identity_selection.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {

Result<std::pair<ErasureReport, std::optional<HoldRecord>>> forget_subject_inner(
    Kelno& store, std::string_view ns_given, std::string_view subject_given, bool text_mentions,
    const std::optional<HoldOverride>& override_, const ErasureAudit* audit) {
  using Out = std::pair<ErasureReport, std::optional<HoldRecord>>;
  // Names are stored in NFC: the identity and its namespace are found in
  // that form however the caller spelled them.
  KELNO_TRY(const std::string ns, core::to_nfc(ns_given));
  KELNO_TRY(const std::string subject, core::to_nfc(subject_given));
  KELNO_TRY_VOID(check_identity_request(store, "forget_subject", ns, subject, text_mentions));
  KELNO_TRY(auto hold, guard_hold(store.db(), ns, override_));
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) {
    if (audit != nullptr) KELNO_TRY_VOID(append_audit(store, (*audit)(0, hold, {})));
    return Out{ErasureReport{}, std::move(hold)};
  }
  std::vector<std::string> names{std::string(subject)};
  KELNO_TRY(auto alias, store.anon().ingress_alias(ns, subject));
  if (alias) names.push_back(*alias);
  // The identity and its pseudonym go in one transaction, with the record,
  // which names the hold as that transaction reads it.
  auto guard = [&] { return guard_hold(store.db(), ns, override_); };
  KELNO_TRY(ErasureReport report, erase_where(store, SubjectScope{names, *ns_id, text_mentions, std::string(ns)},
                                              audit, guard));
  KELNO_TRY_VOID(scrub_anon_identities(store, ns, names));
  std::optional<HoldRecord> overridden = report.hold_overridden;
  return Out{std::move(report), std::move(overridden)};
}

}  // namespace kelno::store
