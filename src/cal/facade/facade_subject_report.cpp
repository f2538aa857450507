// The subject-access read: exactly the selection an identity erasure of the
// session namespace would erase, shown and not erased. Needs read; the values
// are the stored ones, so where egress anonymization covers the namespace it
// needs admin there too.
#include "cal/facade/kelno_facade.hpp"
#include "store/anon_gate.hpp"
#include "store/governance/subject_report.hpp"

namespace kelno::cal {

using core::Result;
using core::Verb;

Result<SubjectReportResult> KelnoFacade::cal_subject_report(std::string_view subject_id, bool text_mentions) const {
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  KELNO_TRY(store::SubjectReport report, with_store([&](store::Kelno& s) -> Result<store::SubjectReport> {
    if (s.anon().egress_engaged(ns)) KELNO_TRY_VOID(rights().check(Verb::Admin, ns));
    return store::subject_report_with(s, ns, subject_id, text_mentions);
  }));
  SubjectReportResult result{std::move(report.identity_names), {}};
  for (const core::DeserializedGrain& grain : report.grains) result.grains.push_back(store::report_grain_json(grain));
  return result;
}

}  // namespace kelno::cal
