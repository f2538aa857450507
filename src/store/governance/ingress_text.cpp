/*
 * Refuses a write to a namespace that has an ingress policy and otherwise answers none, so the
 * caller stores the value as given. Both transforms rest on the same check and never look at the
 * value.
 */
#include "store/governance/ingress_text.hpp"

#include "store/kelno.hpp"

namespace kelno::store {

core::Result<void> refuse_unapplied_ingress(const AnonGate& gate, std::string_view ns) {
  // A failed policy lookup returns its own error here, before the question whether a policy
  // exists.
  KELNO_TRY(auto ingress, gate.ingress_policy(ns));
  if (!ingress) return {};
  std::string message = "namespace \"";
  message.append(ns).append(
      "\" has an ingress anonymization policy, and this build cannot apply it \u2014 nothing was written");
  return std::unexpected(core::KelnoError::internal(std::move(message)));
}

core::Result<std::optional<std::string>> ingress_transform_text(Kelno& store, std::string_view ns,
                                                                std::string_view /*text*/) {
  KELNO_TRY_VOID(refuse_unapplied_ingress(store.anon(), ns));
  return std::optional<std::string>{};
}

core::Result<std::optional<std::string>> ingress_transform_identity(Kelno& store, std::string_view ns,
                                                                    std::string_view /*identity*/) {
  KELNO_TRY_VOID(refuse_unapplied_ingress(store.anon(), ns));
  return std::optional<std::string>{};
}

}  // namespace kelno::store
