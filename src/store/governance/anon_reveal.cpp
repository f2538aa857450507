/*
 * Answers from memory first: the gate's egress session for the namespace, then the retained
 * context session if it belongs to the same namespace. Only after both miss is the one sealed row
 * read from the store, and the vault key matters only if that row exists, so an unknown token
 * gives none even without a key.
 */
#include "store/governance/anon_reveal.hpp"

#include "store/governance/anon_vault.hpp"
#include "store/kelno.hpp"

namespace kelno::store {

Result<std::optional<std::string>> anon_reveal(Kelno& store, std::string_view ns, std::string_view token) {
  using Out = std::optional<std::string>;
  const AnonGate& gate = store.anon();
  // The live mappings of `ns`, as the gate lists them: its persistent
  // egress session, then the retained context session.
  auto live = [&](const core::anon::SessionAnonymizer& session) -> const std::string* {
    const auto it = session.mapping().find(token);
    return it == session.mapping().end() ? nullptr : &it->second;
  };
  if (const auto it = gate.egress_sessions.find(ns); it != gate.egress_sessions.end()) {
    if (const std::string* value = live(it->second)) return Out(*value);
  }
  if (gate.last_context && gate.last_context->first == ns) {
    if (const std::string* value = live(gate.last_context->second)) return Out(*value);
  }
  // With `ns` "a", token "b:T" would build "vault:a:b:T", which is the row of token "T" in
  // namespace "a:b".
  if (token.find(':') != std::string_view::npos) return Out();
  const std::string prefix = vault_row_prefix(ns);
  KELNO_TRY(auto row, store.meta_get(prefix + std::string(token)));
  if (!row) return Out();
  if (!gate.vault_key)
    return std::unexpected(KelnoError::crypto("vault row present but this handle has no vault key"));
  KELNO_TRY(std::string clear, open_vault_value(*gate.vault_key, prefix, token, *row, VaultRowMessages::Lookup));
  return Out(std::move(clear));
}

}  // namespace kelno::store
