// The facade's destructive operations: deleting one grain, erasing an
// identity, sweeping by age. Each checks its rights first (delete or erase,
// admin as well when a hold is overridden), then runs one store erasure
// whose tier-2 record is written in the erasure's own transaction, so that
// an erasure is never stored without its record. A refusal by a legal hold
// is recorded too ("delete.refused", "erase.refused"); a failure to record a
// refusal is dropped, since the caller is owed the refusal. An erasure
// whose clean-up after the commit failed answers an error, as a delete
// does.
#include <cmath>
#include <limits>

#include "cal/facade/destruction_audit.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/float_format.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/governance/corpus_exports.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/age_sweep.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"

namespace kelno::cal {

namespace {

using core::KelnoError;
using core::Result;
using core::Verb;

std::string subject_target(store::Kelno& s, std::string_view subject, std::string_view ns) {
  return "subject:" + store::audit_subject_fingerprint(s.anon(), subject) + " ns:" + std::string(ns);
}

std::string subject_ref(store::Kelno& s) { return std::string(store::audit_subject_ref(s.anon())); }

// An export list that cannot be read counts as none: the erasure is owed
// to the subject whatever the export records say.
std::vector<store::CorpusExportRegistry> or_none(Result<std::vector<store::CorpusExportRegistry>> listed) {
  if (!listed) return {};
  return std::move(*listed);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Truncated toward zero; NaN is 0 and values past the range saturate.
std::int64_t days_to_ms(double days) {
  const double ms = days * 86400000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// An erasure whose clean-up after its commit failed (the erased grains'
// telemetry rows, an orphaned attachment) is not done: the person's bytes
// may still be in a file, so the caller is told rather than handed a
// report of success. The erasure itself, and its record, stay committed.
Result<store::ErasureReport> cleaned_up(store::ErasureReport report) {
  if (report.cleanup_failures.empty()) return report;
  return std::unexpected(KelnoError::storage("the erasure is committed, but its clean-up failed: " +
                                             report.cleanup_failures.front()));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

void KelnoFacade::audit_refusal(std::string_view action, std::string_view target,
                                const core::KelnoError& refusal) const {
  const std::string actor = session_principal();
  (void)with_store([&](store::Kelno& s) {
    return store::append_audit(s, hold_refusal_record(actor, action, target, refusal.to_string(), subject_ref(s)));
  });
}

Result<ErasureProof> KelnoFacade::delete_grain(const core::Hash& hash, std::optional<std::string_view> reason,
                                               bool override_hold) const {
  const core::AuthzSet authz = rights();
  std::optional<store::HoldOverride> override_;
  if (!authz.unrestricted || override_hold) {
    KELNO_TRY(auto grain, with_store([&](store::Kelno& s) { return store::get_stored(s, hash); }));
    const std::string ns = grain_namespace(grain);
    if (!authz.unrestricted) {
      KELNO_TRY_VOID(check_verb(Verb::Delete, ns));
      if (override_hold) KELNO_TRY_VOID(check_verb(Verb::Admin, ns));
    }
  }
  if (override_hold) {
    KELNO_TRY(override_, store::HoldOverride::make(session_principal(), std::string(reason.value_or(""))));
  }
  const std::string target = "hash:" + hash.to_hex();
  const std::string actor = session_principal();
  auto forgotten = with_store([&](store::Kelno& s) {
    const store::ErasureAudit audit = destruction_audit(actor, "delete", target, owned(reason), subject_ref(s));
    return store::forget_maybe_overriding(s, hash, override_, &audit);
  });
  if (!forgotten) {
    if (!override_hold && forgotten.error().kind() == core::ErrorKind::LegalHold) {
      audit_refusal("delete", target, forgotten.error());
    }
    return std::unexpected(std::move(forgotten).error());
  }
  return ErasureProof{target, {}, 1};
}

Result<ErasureProof> KelnoFacade::cal_delete(const core::Hash& hash, std::optional<std::string_view> reason) const {
  return delete_grain(hash, reason.value_or(""), false);
}

Result<ErasureProof> KelnoFacade::cal_delete_overriding(const core::Hash& hash, std::string_view reason) const {
  return delete_grain(hash, reason, true);
}

Result<store::ErasureReport> KelnoFacade::erase_subject(std::string_view ns, std::string_view subject,
                                                        bool text_mentions, std::optional<std::string_view> reason,
                                                        bool override_hold) const {
  KELNO_TRY_VOID(check_verb(Verb::Erase, ns));
  std::optional<store::HoldOverride> override_;
  if (override_hold) {
    if (!rights().unrestricted) KELNO_TRY_VOID(check_verb(Verb::Admin, ns));
    KELNO_TRY(override_, store::HoldOverride::make(session_principal(), std::string(reason.value_or(""))));
  }
  const std::string actor = session_principal();
  std::string target;
  auto erased = with_store([&](store::Kelno& s) {
    target = subject_target(s, subject, ns);
    // An override records the hold it set aside instead of the exports.
    StaleExports stale;
    if (!override_hold) stale = stale_exports(s, or_none(store::corpus_exports_touching_subject(s, subject)), false);
    const store::ErasureAudit audit =
        destruction_audit(actor, "erase", target, owned(reason), subject_ref(s), std::move(stale));
    return store::forget_subject_inner(s, ns, subject, text_mentions, override_, &audit);
  });
  if (!erased) {
    if (!override_hold && erased.error().kind() == core::ErrorKind::LegalHold) {
      audit_refusal("erase", target, erased.error());
    }
    return std::unexpected(std::move(erased).error());
  }
  return cleaned_up(std::move(erased->first));
}

Result<ErasureProof> KelnoFacade::cal_forget_user(std::string_view user, bool text_mentions,
                                                  std::string_view reason) const {
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY(auto report, erase_subject(ns, user, text_mentions, reason, false));
  return ErasureProof{"subject:" + std::string(user), {}, report.grains_erased};
}

Result<ErasureProof> KelnoFacade::cal_forget_user_overriding(std::string_view user, bool text_mentions,
                                                             std::string_view reason) const {
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY(auto report, erase_subject(ns, user, text_mentions, reason, true));
  return ErasureProof{"subject:" + std::string(user), {}, report.grains_erased};
}

Result<store::ErasureReport> KelnoFacade::erase_older_than(const std::optional<std::string>& ns, std::int64_t cutoff_ms,
                                                           std::optional<core::GrainType> grain_type,
                                                           std::optional<std::uint64_t> cap,
                                                           std::optional<std::string_view> reason,
                                                           std::string target) const {
  KELNO_TRY_VOID(check_verb(Verb::Erase, ns ? std::string_view(*ns) : std::string_view("*")));
  const std::string actor = session_principal();
  KELNO_TRY(store::ErasureReport report, with_store([&](store::Kelno& s) {
    const store::ErasureAudit audit = destruction_audit(actor, "erase", std::move(target), owned(reason),
                                                        subject_ref(s),
                                                        stale_exports(s, or_none(store::corpus_exports(s)), true));
    return store::forget_older_than_capped(s, ns, cutoff_ms, grain_type, cap, &audit);
  }));
  return cleaned_up(std::move(report));
}

Result<std::uint64_t> KelnoFacade::cal_purge_stale(std::optional<std::string_view> namespace_name, std::uint64_t limit,
                                                   std::optional<std::string_view> grain_type, double min_age_days,
                                                   std::string_view reason) const {
  const std::string ns = namespace_name ? std::string(*namespace_name) : session_namespace_.value_or("shared");
  KELNO_TRY_VOID(check_verb(Verb::Erase, ns));
  std::optional<core::GrainType> kind;
  if (grain_type) {
    kind = core::registry::from_str(*grain_type);
    if (!kind) {
      return std::unexpected(KelnoError::validation("unknown grain type for PURGE: " + core::quote_debug(*grain_type)));
    }
  }
  const std::int64_t cutoff = wrapping_sub(system_now_ms(), days_to_ms(min_age_days));
  std::string target = "older_than:" + core::format_float_plain(min_age_days) + "d ns:" + ns;
  if (grain_type) target += " type:" + std::string(*grain_type);
  KELNO_TRY(auto report, erase_older_than(ns, cutoff, kind, limit, reason, std::move(target)));
  return report.grains_erased;
}

}  // namespace kelno::cal
