// The facade's verification read: the store's integrity report as JSON.
#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "store/governance/verify.hpp"

namespace kelno::cal {

core::Result<core::Json> KelnoFacade::cal_verify() const {
  KELNO_TRY_VOID(rights().check(core::Verb::Read, "*"));
  KELNO_TRY(auto report, with_store([](store::Kelno& s) { return store::verify(s); }));
  core::Json out = core::Json::object();
  out["fts_notes"] = report.fts_notes;
  out["grains"] = report.grains;
  out["hash_mismatches"] = report.hash_mismatches;
  out["integrity"] = report.integrity;
  out["undecodable"] = report.undecodable;
  return out;
}

}  // namespace kelno::cal
