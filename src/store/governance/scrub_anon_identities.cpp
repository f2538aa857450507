/*
 * Removes the given values from what the gate holds in memory, then from the namespace's vault
 * rows, and adds up the mappings and rows removed.
 */
#include "store/governance/scrub_anon_identities.hpp"

#include <algorithm>

#include "store/governance/anon_vault.hpp"
#include "store/kelno.hpp"

namespace kelno::store {

Result<std::uint64_t> scrub_anon_identities(Kelno& store, std::string_view ns, const std::vector<std::string>& values) {
  AnonGate& gate = store.anon();
  if (!gate.engaged()) return 0;
  std::uint64_t count = 0;
  for (AnonGate::Sessions* sessions : {&gate.egress_sessions, &gate.ingress_sessions}) {
    for (auto& [name, session] : *sessions) count += session.scrub_values(values);
  }
  if (gate.last_context) count += gate.last_context->second.scrub_values(values);
  auto is_erased = [&](const std::string& value) { return std::ranges::find(values, value) != values.end(); };
  // Seeds are dropped for every namespace but are not added to the count.
  for (auto& [name, seeds] : gate.vault_seeds) {
    std::erase_if(seeds, [&](const core::anon::TokenPair& pair) { return is_erased(pair.second); });
  }
  if (!gate.vault_key) return count;
  const std::string prefix = vault_row_prefix(ns);
  KELNO_TRY(auto rows, store.meta_scan(prefix));
  // Keys are collected first and deleted after the loop, so a row that fails to open ends the call
  // before this call deletes a row; the in-memory mappings are gone by then.
  std::vector<std::string> doomed;
  for (const auto& [token, value] : rows) {
    if (token.find(':') != std::string::npos) continue;
    KELNO_TRY(std::string clear, open_vault_value(*gate.vault_key, prefix, token, value, VaultRowMessages::Lookup));
    if (is_erased(clear)) doomed.push_back(prefix + token);
  }
  for (const std::string& key : doomed) {
    KELNO_TRY_VOID(store.meta_delete(key));
    ++count;
  }
  return count;
}

}  // namespace kelno::store
