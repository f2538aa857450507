#include "store/governance/ingress_transform.hpp"

#include "store/governance/anon_vault.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

using core::Result;
using core::anon::AnonPolicy;
using core::anon::SessionAnonymizer;

// The ingress policy of `ns`, or none. Answers none without a lookup while
// no declared policy enables ingress and no row is unreadable, so writes to
// memories without ingress policies pay almost nothing.
Result<std::optional<AnonPolicy>> ingress_gate(const AnonGate& gate, std::string_view ns) {
  if (!gate.ingress_engaged()) return std::optional<AnonPolicy>();
  return gate.ingress_policy(ns);
}

// The namespace's ingress session, created (and seeded from the vault) on
// first use.
Result<SessionAnonymizer*> ingress_session(AnonGate& gate, std::string_view ns, const AnonPolicy& policy) {
  KELNO_TRY_VOID(gate.ensure_ingress_session(ns, policy));
  return &gate.ingress_sessions.find(ns)->second;
}

}  // namespace

Result<bool> ingress_active(Kelno& store, std::string_view ns) {
  KELNO_TRY(auto policy, ingress_gate(store.anon(), ns));
  return policy.has_value();
}

Result<std::optional<std::string>> ingress_transform_text(Kelno& store, std::string_view ns, std::string_view text) {
  using Out = std::optional<std::string>;
  AnonGate& gate = store.anon();
  KELNO_TRY(auto policy, ingress_gate(gate, ns));
  if (!policy) return Out();
  const auto known_it = gate.known_identities.find(ns);
  const std::vector<std::string> known =
      known_it == gate.known_identities.end() ? std::vector<std::string>{} : known_it->second;
  KELNO_TRY(SessionAnonymizer * session, ingress_session(gate, ns, *policy));
  const core::anon::DetectorBackends backends = gate.detector_list();
  KELNO_TRY(auto done, session->transform_text_with(text, known, backends));
  KELNO_TRY_VOID(flush_anon_vault(store));
  return Out(std::move(done.first));
}

Result<std::optional<std::string>> ingress_transform_identity(Kelno& store, std::string_view ns,
                                                              std::string_view identity) {
  using Out = std::optional<std::string>;
  AnonGate& gate = store.anon();
  KELNO_TRY(auto policy, ingress_gate(gate, ns));
  if (!policy) return Out();
  // Later free text that mentions the identity is caught by the scan.
  gate.remember_identity(ns, identity);
  KELNO_TRY(SessionAnonymizer * session, ingress_session(gate, ns, *policy));
  std::string alias = session->transform_value(kIdentityCategory, identity);
  KELNO_TRY_VOID(flush_anon_vault(store));
  return Out(std::move(alias));
}

Result<core::anon::TokenMapping> anon_mapping_for(Kelno& store, std::string_view ns) {
  KELNO_TRY(auto live, store.anon().mappings());
  core::anon::TokenMapping out;
  for (LiveMapping& entry : live) {
    if (entry.ns != ns) continue;
    for (auto& [token, value] : entry.mapping) out.insert_or_assign(token, std::move(value));
  }
  return out;
}

Result<std::optional<std::string>> anon_placeholder(Kelno& store, std::string_view ns) {
  KELNO_TRY(auto policy, store.anon().effective(ns));
  if (!policy) return std::optional<std::string>();
  return std::optional<std::string>(std::move(policy->placeholder));
}

}  // namespace kelno::store
