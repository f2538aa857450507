#pragma once
// Reading a PostgreSQL memory's address. The query string of a
// `postgres://` or `postgresql://` URL carries, besides the client's own
// options, five parameters of the store (`schema`, `meta_schema`, `pool`,
// `pool_idle_secs`, `provision`) which never reach the client.
//
// One reading rule for every function here: the query is everything after
// the first "?", split at every "&" (empty pieces kept); a piece splits at
// its first "=" into key and value; keys compare byte for byte; values are
// taken as written (no percent-decoding, no trimming).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelno::store::pg {

using core::Result;

// True for the two URL schemes of a PostgreSQL memory.
bool is_postgres_url(std::string_view text);

// One piece of a query string.
struct UrlPiece {
  std::string_view text;  // the whole piece
  std::optional<std::string_view> key;
  std::string_view value;
};
// Base (before "?"), whether there was a "?", and the pieces in order.
struct SplitUrl {
  std::string_view base;
  bool has_query = false;
  std::vector<UrlPiece> pieces;
};
SplitUrl split_url(std::string_view dsn);
// The base, then "?" and the pieces joined with "&" when any is left.
std::string join_url(std::string_view base, const std::vector<std::string_view>& pieces);

// The DSN without any piece whose key is `name`.
std::string strip_param(std::string_view dsn, std::string_view name);
// (DSN without its non-empty `schema` pieces, schema name).
Result<std::pair<std::string, std::string>> split_schema_url(std::string_view dsn);
Result<std::optional<std::string>> meta_schema(std::string_view dsn);

Result<std::uint64_t> parse_pool_size(std::string_view label, std::string_view value);
// From `pool`, else $KELNO_PG_POOL, else 8.
Result<std::uint64_t> pool_size(std::string_view dsn);
// None: idle connections are kept for the life of the process.
Result<std::optional<std::chrono::seconds>> parse_idle_secs(std::string_view label, std::string_view value);
// From `pool_idle_secs`, else $KELNO_PG_POOL_IDLE_SECS, else 300 s.
Result<std::optional<std::chrono::seconds>> pool_idle_ttl(std::string_view dsn);

enum class ProvisionMode : std::uint8_t { Auto, Never };
Result<ProvisionMode> provision_mode(std::string_view dsn);

// The pool key: the DSN without the five store parameters.
std::string pool_key(std::string_view dsn);

}  // namespace kelno::store::pg
