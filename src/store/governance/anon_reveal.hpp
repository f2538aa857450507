#pragma once
// The reverse lookup of one placeholder token: from this process's live
// egress mappings of the namespace, else from its sealed vault row. Tokens
// minted by ingress sessions are never live mappings, so only the vault
// reveals them.
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The clear value, or none when the token is unknown. A token holding ':'
// is never looked up in the vault (its row key could name a row of a
// namespace extending `ns`): none unless a live mapping holds it.
// CRY-E001 "vault row present but this handle has no vault key";
// VAL-E001 "vault row {}: {}" for a row that is not JSON or whose "v" is
// not hex; the opener's own error for a row sealed under another key or
// another row key; VAL-E001 "vault row {} not UTF-8: {}".
Result<std::optional<std::string>> anon_reveal(Kelno& store, std::string_view ns, std::string_view token);

}  // namespace kelno::store
