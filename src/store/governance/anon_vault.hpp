#pragma once
// The mapping vault: placeholder mappings of vault-enabled namespaces kept as
// sealed meta rows, so a reopened memory knows the tokens it handed out.
//
//   key    "vault:" + namespace + ":" + token        (no escaping)
//   value  {"at":<flush time, epoch ms>,"v":"<lowercase hex of the sealed blob>"}
//   blob   blobcrypt::seal(vault_key, aad = the row key's bytes,
//                          plaintext = the clear value's bytes)
//
// The row key is the associated data, so a sealed value copied under another
// key (another namespace or token) does not open. "at" is written but never
// read back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/session_anonymizer.hpp"
#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {

class Kelno;

// "vault:" + ns + ":".
std::string vault_row_prefix(std::string_view ns);

// The row value for one mapping.
Result<std::string> seal_vault_value(const SecretKey& vault_key, std::string_view row_key, std::string_view clear,
                                     std::int64_t at_ms);

// How a row that is not JSON, or whose "v" is not hex, is reported.
enum class VaultRowMessages : std::uint8_t {
  // Reload: "vault row {} unreadable: {}", "vault row {} not hex: {}".
  Reload,
  // A lookup of one row, and the scrub of an erased identity: "vault row
  // {}: {}" for both.
  Lookup,
};

// The clear value of one row. Messages name the row as prefix + token; a
// row that does not open gives the opener's own error, one whose value is
// not UTF-8 "vault row {} not UTF-8: {}".
Result<std::string> open_vault_value(const SecretKey& vault_key, std::string_view prefix, std::string_view token,
                                     std::string_view row_value,
                                     VaultRowMessages messages = VaultRowMessages::Reload);

// Every (token, clear value) of the namespace's vault rows, in scan order.
Result<std::vector<core::anon::TokenPair>> read_vault(Kelno& store, const SecretKey& vault_key, std::string_view ns);

// Writes the fresh mappings of every persistent session (egress, then
// ingress) of each vault-enabled namespace as vault rows, all stamped with
// one clock read. Context-scope sessions and namespaces anonymized only
// under the floor are never vaulted. Fresh mappings leave their sessions
// only once every row is written, so a failed flush is retried whole by the
// next one (rewriting a row under its own key is harmless). CRY-E001
// "vault-enabled policy on a handle with no vault key" when there is
// something to write and no key; meta_put's refusal on a read-only handle.
Result<void> flush_anon_vault(Kelno& store);

}  // namespace kelno::store
