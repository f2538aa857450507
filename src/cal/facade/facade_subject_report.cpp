// The subject-access read: exactly the selection an identity erasure of the
// session namespace would erase, shown and not erased. Needs only read.
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_type.hpp"
#include "core/text/fill.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/identity_selection.hpp"

namespace kelno::cal {

using core::Result;
using core::Verb;

Result<SubjectReportResult> KelnoFacade::cal_subject_report(std::string_view subject_id, bool text_mentions) const {
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY_VOID(rights().check(Verb::Read, ns));
  struct Selected {
    std::vector<std::string> names;
    std::vector<core::DeserializedGrain> grains;
  };
  KELNO_TRY(Selected selected, with_store([&](store::Kelno& s) -> Result<Selected> {
    Selected out;
    KELNO_TRY(auto ns_id, s.term_lookup(ns));
    if (!ns_id) return out;
    KELNO_TRY(auto selection, store::select_identity(s, *ns_id, subject_id, text_mentions));
    std::vector<std::int64_t> seqs = selection.seqs;
    std::ranges::sort(seqs);
    seqs.erase(std::ranges::unique(seqs).begin(), seqs.end());
    if (seqs.empty()) return out;
    out.names = std::move(selection.identity_names);
    KELNO_TRY(auto rows, s.db().query(core::fill("SELECT hash FROM grains WHERE seq IN ({}) ORDER BY seq",
                                                 {store::seq_csv(seqs)}),
                                      {}));
    for (const store::Row& row : rows) {
      auto bytes = row.blob(0);
      if (!bytes) continue;
      KELNO_TRY(core::Hash hash, core::Hash::try_from_bytes(*bytes));
      // Through egress: the report leaves the store like any read.
      KELNO_TRY(auto grain, store::get(s, hash));
      out.grains.push_back(std::move(grain));
    }
    return out;
  }));
  SubjectReportResult result{std::move(selected.names), {}};
  for (const core::DeserializedGrain& grain : selected.grains) {
    core::Json fields = core::Json::object();
    for (const auto& [name, value] : grain.fields) fields[name] = value;
    result.grains.push_back(core::Json{
        {"fields", std::move(fields)}, {"hash", grain.hash.to_hex()}, {"type", core::as_str(grain.grain_type)}});
  }
  return result;
}

}  // namespace kelno::cal
