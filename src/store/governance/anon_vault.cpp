/*
 * Moves placeholder mappings between the gate's sessions and sealed meta rows. A flush gathers
 * fresh mappings, seals each one and writes it; reading scans a namespace's prefix and opens each
 * row. Both directions must build the row key from the same prefix and token, because the key is
 * bound into the seal and a row opened under any other name is refused.
 */
#include "store/governance/anon_vault.hpp"

#include <span>

#include "core/anon/anon_text.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/hex.hpp"
#include "core/text/unicode.hpp"
#include "store/blobcrypt.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A mapping copied out of its session, so that every token is checked before the first row is
// written.
struct PendingRow {
  std::string key;
  std::string clear;
};

}  // namespace

// Namespace "a" gives "vault:a:", which also begins every key of namespace "a:b"; scans with this
// prefix must filter those out.
std::string vault_row_prefix(std::string_view ns) {
  std::string prefix = "vault:";
  prefix.append(ns).push_back(':');
  return prefix;
}

// `row_key` must be the full key the caller stores the value under, since open_vault_value
// rebuilds it as prefix + token.
Result<std::string> seal_vault_value(const SecretKey& vault_key, std::string_view row_key, std::string_view clear,
                                     std::int64_t at_ms) {
  KELNO_TRY(Bytes sealed, blobcrypt::seal(vault_key, bytes_of(row_key), bytes_of(clear)));
  const std::string hex =
      core::lower_hex(std::span<const std::uint8_t>(sealed));
  // Members in key order; the hex text needs no escaping.
  return "{\"at\":" + std::to_string(at_ms) + ",\"v\":\"" + hex + "\"}";
}

Result<std::string> open_vault_value(const SecretKey& vault_key, std::string_view prefix, std::string_view token,
                                     std::string_view row_value, VaultRowMessages messages) {
  const std::string name = std::string(prefix) + std::string(token);
  const bool lookup = messages == VaultRowMessages::Lookup;
  auto parsed = core::parse_json(row_value);
  if (!parsed) {
    return std::unexpected(KelnoError::validation("vault row " + name + (lookup ? ": " : " unreadable: ") +
                                                  parsed.error().to_string()));
  }
  // A missing or non-string "v" is not reported here: `hex` stays empty and takes the same decode
  // and open steps as any other value.
  std::string hex;
  if (parsed->is_object()) {
    if (const auto it = parsed->find("v"); it != parsed->end() && it->is_string()) hex = it->get<std::string>();
  }
  auto sealed = core::decode_hex(hex);
  if (!sealed) {
    return std::unexpected(
        KelnoError::validation("vault row " + name + (lookup ? ": " : " not hex: ") + sealed.error()));
  }
  KELNO_TRY(Bytes clear, blobcrypt::open(vault_key, bytes_of(name), *sealed));
  std::string text(clear.begin(), clear.end());
  // The value now lives in `text`, so the opened buffer is overwritten before it is freed, also
  // when the UTF-8 check below fails.
  wipe_bytes(clear.data(), clear.size());
  if (!core::is_valid_utf8(text))
    return std::unexpected(KelnoError::validation("vault row " + name + " not UTF-8: invalid utf-8 sequence"));
  return text;
}

Result<std::vector<core::anon::TokenPair>> read_vault(Kelno& store, const SecretKey& vault_key, std::string_view ns) {
  const std::string prefix = vault_row_prefix(ns);
  KELNO_TRY(auto rows, store.meta_scan(prefix));
  std::vector<core::anon::TokenPair> pairs;
  pairs.reserve(rows.size());
  for (auto& [token, value] : rows) {
    // A token never holds ':'; such a row belongs to a namespace that
    // extends this one ("vault:a:" also meets "vault:a:b:…").
    if (token.find(':') != std::string::npos) continue;
    // One row that does not open fails the whole read, so a caller never gets a partial list.
    KELNO_TRY(std::string clear, open_vault_value(vault_key, prefix, token, value));
    pairs.emplace_back(std::move(token), std::move(clear));
  }
  return pairs;
}

Result<void> flush_anon_vault(Kelno& store) {
  AnonGate& gate = store.anon();
  std::vector<PendingRow> rows;
  std::vector<core::anon::SessionAnonymizer*> drained;
  // Walks the policies, not the sessions: a session whose namespace has no vault-enabled policy is
  // passed over and keeps its fresh mappings.
  for (const auto& [ns, policy] : gate.policies) {
    if (!policy.vault) continue;
    for (AnonGate::Sessions* sessions : {&gate.egress_sessions, &gate.ingress_sessions}) {
      const auto it = sessions->find(ns);
      if (it == sessions->end() || it->second.fresh().empty()) continue;
      const std::string prefix = vault_row_prefix(ns);
      for (const auto& [token, clear] : it->second.fresh()) {
        // A ':' in the token would make the row read as one of a namespace
        // extending this one: refuse rather than write a row no reader may
        // trust.
        if (token.find(':') != std::string::npos) {
          return std::unexpected(KelnoError::validation(
              "vault token " + token + " holds ':' \u2014 it cannot be kept apart from namespace \"" + ns +
              "\"'s sub-namespaces, so it is not vaulted; use a placeholder without ':'"));
        }
        rows.push_back(PendingRow{prefix + token, clear});
      }
      // Points into the gate's session maps, so no entry may be erased from them before the drain
      // at the end.
      drained.push_back(&it->second);
    }
  }
  if (rows.empty()) return {};
  if (!gate.vault_key)
    return std::unexpected(KelnoError::crypto("vault-enabled policy on a handle with no vault key"));
  const std::int64_t at = now_ms();
  for (const PendingRow& row : rows) {
    KELNO_TRY(std::string value, seal_vault_value(*gate.vault_key, row.key, row.clear, at));
    KELNO_TRY_VOID(store.meta_put(row.key, value));
  }
  for (core::anon::SessionAnonymizer* session : drained) (void)session->take_fresh();
  return {};
}

}  // namespace kelno::store
