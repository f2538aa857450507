#pragma once
// The namespaces that hold the engine's own records: grants and the audit
// chain ("agent:authz"), run manifests, corpus exports and adapters
// ("agent:harness"), attestations ("agent:attest"), the improvement loop's
// recommendations and state ("kelno-loop") and the trigger journal
// ("agent:triggers"). Their readers believe what they find there, so a
// host write reaches them only with admin on every namespace; the engine's
// own paths write them through the store's gate (store/write/engine_write.hpp).
#include <array>
#include <string_view>

namespace kelno::core {

inline constexpr std::array<std::string_view, 5> kEngineNamespaces = {
    "agent:authz", "agent:harness", "agent:attest", "kelno-loop", "agent:triggers"};

// Exact bytes, as every namespace comparison.
constexpr bool is_engine_namespace(std::string_view ns) {
  for (std::string_view name : kEngineNamespaces)
    if (ns == name) return true;
  return false;
}

}  // namespace kelno::core
