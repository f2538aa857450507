// The facade's verification read: the store's integrity report as JSON.
#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "store/governance/verify.hpp"

namespace kelno::cal {

// Read is checked against "*", not the session namespace, and before the store is entered.
core::Result<core::Json> KelnoFacade::cal_verify() const {
  KELNO_TRY_VOID(rights().check(core::Verb::Read, "*"));
  KELNO_TRY(auto report, with_store([](store::Kelno& s) { return store::verify(s); }));
  core::Json out = core::Json::object();
  out["audit_records"] = report.audit_records;
  // What only a damaged memory shows.
  if (report.audit_break) out["audit_chain_break"] = *report.audit_break;
  // The count and its details appear together or not at all, so a reader must take a missing key
  // as zero.
  if (report.column_mismatches > 0) {
    out["column_mismatches"] = report.column_mismatches;
    out["column_problems"] = report.column_problems;
  }
  // These keys are set even when their values are zero or empty, unlike the conditional ones
  // around them.
  out["fts_notes"] = report.fts_notes;
  out["grains"] = report.grains;
  out["hash_mismatches"] = report.hash_mismatches;
  out["integrity"] = report.integrity;
  out["undecodable"] = report.undecodable;
  if (report.vectors_of_another_width > 0) {
    out["vectors_of_another_width"] = report.vectors_of_another_width;
    out["other_width_note"] = report.other_width_note.value_or("");
  }
  return out;
}

}  // namespace kelno::cal
