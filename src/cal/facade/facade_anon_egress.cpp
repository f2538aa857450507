// The host's egress floor and the egress report the executor attaches to
// every statement's result.
#include "cal/facade/kelno_facade.hpp"
#include "store/governance/anon_policies.hpp"

namespace kelno::cal {

using core::Result;

bool KelnoFacade::anonymize_egress_floor() const {
  auto floor = with_store([](store::Kelno& s) { return s.anon().egress_floor; });
  // A poisoned store answers "on": the floor only ever adds anonymization.
  return !floor || *floor;
}

Result<void> KelnoFacade::set_anonymize_egress_floor(bool on) const {
  if (!on) KELNO_TRY_VOID(check_verb(core::Verb::Admin, "*"));
  return with_store([&](store::Kelno& s) -> Result<void> {
    const bool raised = on && !s.anon().egress_floor;
    s.anon().egress_floor = on;
    // Names written before the floor went up are known from now on too.
    if (raised) return store::learn_all_identities(s);
    return {};
  });
}

std::optional<core::Json> KelnoFacade::anon_egress_report() const {
  auto report = with_store([](store::Kelno& s) -> std::optional<core::Json> {
    core::Json namespaces = core::Json::array();
    for (const auto& [ns, mode] : store::anon_declared(s)) {
      if (mode == "egress") namespaces.push_back(ns);
    }
    const bool floor = s.anon().egress_floor;
    if (namespaces.empty() && !floor) return std::nullopt;
    core::Json mappings = core::Json::array();
    if (auto live = s.anon().mappings()) {
      for (const store::LiveMapping& entry : *live)
        mappings.push_back(core::Json{{"mapping_id", entry.mapping_id}, {"ns", entry.ns}});
    }
    return core::Json{{"floor", floor}, {"mappings", std::move(mappings)}, {"namespaces", std::move(namespaces)}};
  });
  if (!report) return std::nullopt;
  return std::move(*report);
}

}  // namespace kelno::cal
