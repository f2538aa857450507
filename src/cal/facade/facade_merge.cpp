// MERGE and the statistics through the facade.
#include "cal/facade/destruction_audit.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "store/write/merge_heads.hpp"

namespace kelno::cal {

using core::Result;
using core::Verb;

Result<core::Hash> KelnoFacade::cal_merge(std::string_view subject, std::string_view relation,
                                          std::string_view object, double confidence,
                                          std::string_view /*reason*/) const {
  // The record format has no field for a merge's reason, so it is not kept.
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY_VOID(check_verb(Verb::Supersede, ns));
  core::Fact fact{std::string(subject), std::string(relation), std::string(object)};
  fact.common().namespace_ = ns;
  fact.common().confidence = confidence;
  fact.common().created_at = system_now_ms();
  // The store mutex is held from the head read to the commit, so the heads
  // superseded are the heads read.
  return with_store([&](store::Kelno& s) { return store::merge_heads(s, std::move(fact)); });
}

Result<core::Json> KelnoFacade::cal_stats() const {
  KELNO_TRY_VOID(rights().check(Verb::Read, "*"));
  KELNO_TRY(auto counts, with_store([](store::Kelno& s) { return s.stats(); }));
  return core::Json{{"current", counts.current}, {"events_indexed", counts.events_indexed},
                    {"grains", counts.grains},   {"ops", counts.ops},
                    {"terms", counts.terms},     {"triples", counts.triples}};
}

}  // namespace kelno::cal
