/*
 * Splits a database address into views of its query pieces and reads the store's own settings from
 * them. split_url does the cutting for the functions that look up or remove a parameter, and
 * join_url puts the surviving pieces back in their order. When a setting is repeated, the last
 * accepted value wins, but a malformed one fails the call even if a good one follows. The pool
 * settings fall back to the environment and then to a fixed default. The views point into the
 * caller's text, so results that outlive a call are copied into strings.
 */
#include "store/pg/url.hpp"

#include <cstdlib>

#include "core/json/debug_quote.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::store::pg {

using core::KelnoError;

namespace {

// Given when the address has no "?" at all; the shorter text below answers a query that lacks a
// non-empty schema.
constexpr std::string_view kNeedsSchemaLong =
    "postgres URL needs ?schema=<name> \xE2\x80\x94 one memory = one schema, so the schema must be named explicitly";
constexpr std::string_view kNeedsSchema = "postgres URL needs ?schema=<name>";

// The counting semaphore behind a pool has this many permits at most.
constexpr std::uint64_t kMaxPoolSize = (std::uint64_t{1} << 61) - 1;

// Takes decimal digits with at most one leading "+": "+8" is 8 and "007" is 7, while "+", "-1" and
// " 8" are refused.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 the digit
    // 5 still fits, being exactly UINT64_MAX, and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An environment value trimmed at both ends; none when unset, not UTF-8 or
// blank.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  // Bytes that are not UTF-8 count as unset, so the caller uses its default instead of reporting
  // an error.
  if (!core::is_valid_utf8(v)) return std::nullopt;
  v = core::trim_white_space(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_postgres_url(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

// `dsn` must outlive the result, which holds only views into it.
SplitUrl split_url(std::string_view dsn) {
  SplitUrl out;
  const std::size_t q = dsn.find('?');
  if (q == std::string_view::npos) {
    out.base = dsn;
    return out;
  }
  out.base = dsn.substr(0, q);
  out.has_query = true;
  std::string_view rest = dsn.substr(q + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    // With no "&" left, `amp` is npos and substr takes the whole remainder, which becomes the last
    // piece.
    const std::string_view piece = rest.substr(0, amp);
    UrlPiece p{.text = piece, .key = std::nullopt, .value = {}};
    // A piece without "=" keeps no key, so a bare "pool" matches no parameter and is passed along
    // as text. "a=1&&b" gives "a=1", an empty piece and "b".
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      p.key = piece.substr(0, eq);
      p.value = piece.substr(eq + 1);
    }
    out.pieces.push_back(p);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string join_url(std::string_view base, const std::vector<std::string_view>& pieces) {
  std::string out(base);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The "?" comes with the first piece, so an empty list yields the bare base, while a single
    // empty piece still yields a trailing "?".
    out.push_back(i == 0 ? '?' : '&');
    out.append(pieces[i]);
  }
  return out;
}

std::string strip_param(std::string_view dsn, std::string_view name) {
  const SplitUrl url = split_url(dsn);
  if (!url.has_query) return std::string(dsn);
  std::vector<std::string_view> kept;
  for (const UrlPiece& p : url.pieces)
    if (!p.key || *p.key != name) kept.push_back(p.text);
  return join_url(url.base, kept);
}

Result<std::pair<std::string, std::string>> split_schema_url(std::string_view dsn) {
  const SplitUrl url = split_url(dsn);
  if (!url.has_query) return std::unexpected(KelnoError::validation(std::string(kNeedsSchemaLong)));
  std::optional<std::string_view> schema;
  std::vector<std::string_view> kept;
  for (const UrlPiece& p : url.pieces) {
    // An empty "schema=" neither names a schema nor is removed. "?schema=a&x=1&schema=b" leaves
    // "?x=1" and answers "b".
    if (p.key && *p.key == "schema" && !p.value.empty()) {
      schema = p.value;
    } else {
      kept.push_back(p.text);
    }
  }
  if (!schema) return std::unexpected(KelnoError::validation(std::string(kNeedsSchema)));
  return std::pair{join_url(url.base, kept), std::string(*schema)};
}

// No value means the parameter is absent. An empty one is an error rather than a synonym for
// absent.
Result<std::optional<std::string>> meta_schema(std::string_view dsn) {
  std::optional<std::string> out;
  for (const UrlPiece& p : split_url(dsn).pieces) {
    if (!p.key || *p.key != "meta_schema") continue;
    if (p.value.empty())
      return std::unexpected(KelnoError::validation(
          "postgres URL: meta_schema= names no schema \xE2\x80\x94 omit the parameter for the single-schema layout"));
    out = std::string(p.value);
  }
  return out;
}

// `label` names the setting's source in the error text, which lets the URL and the environment
// share one parser.
Result<std::uint64_t> parse_pool_size(std::string_view label, std::string_view value) {
  const auto n = whole_number(value);
  if (!n || *n == 0)
    return std::unexpected(KelnoError::validation(std::string(label) + "=" + core::quote_debug(value) +
                                                  " must be a whole number of connections, at least 1"));
  if (*n > kMaxPoolSize)
    return std::unexpected(KelnoError::validation(std::string(label) + "=" + core::quote_debug(value) +
                                                  " is more connections than a pool can count (at most " +
                                                  std::to_string(kMaxPoolSize) + ")"));
  return *n;
}

Result<std::uint64_t> pool_size(std::string_view dsn) {
  std::optional<std::uint64_t> found;
  for (const UrlPiece& p : split_url(dsn).pieces) {
    if (!p.key || *p.key != "pool") continue;
    KELNO_TRY(found, parse_pool_size("postgres URL: pool", p.value));
  }
  // The environment is consulted only when the URL names no size, so a malformed variable does no
  // harm to a URL that does.
  if (found) return *found;
  const auto env = env_value("KELNO_PG_POOL");
  if (!env) return 8;
  return parse_pool_size("$KELNO_PG_POOL", *env);
}

Result<std::optional<std::chrono::seconds>> parse_idle_secs(std::string_view label, std::string_view value) {
  const auto n = whole_number(value);
  // The limit is that of a signed 64-bit count, because the number is cast to one for
  // std::chrono::seconds below.
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(KelnoError::validation(
        std::string(label) + "=" + core::quote_debug(value) +
        " must be a whole number of seconds an idle connection is kept (0 to keep them for the life of the "
        "process)"));
  // Zero is a success that holds no duration, distinct from the error above.
  if (*n == 0) return std::optional<std::chrono::seconds>{};
  return std::optional{std::chrono::seconds(static_cast<std::int64_t>(*n))};
}

Result<std::optional<std::chrono::seconds>> pool_idle_ttl(std::string_view dsn) {
  // `found` is kept apart from `ttl` because "pool_idle_secs=0" leaves `ttl` empty too; testing
  // `ttl` alone would let the environment or the 300 seconds override that explicit choice.
  bool found = false;
  std::optional<std::chrono::seconds> ttl;
  for (const UrlPiece& p : split_url(dsn).pieces) {
    if (!p.key || *p.key != "pool_idle_secs") continue;
    KELNO_TRY(ttl, parse_idle_secs("postgres URL: pool_idle_secs", p.value));
    found = true;
  }
  if (found) return ttl;
  const auto env = env_value("KELNO_PG_POOL_IDLE_SECS");
  if (!env) return std::optional{std::chrono::seconds(300)};
  return parse_idle_secs("$KELNO_PG_POOL_IDLE_SECS", *env);
}

// Words are matched exactly, so "Never" and an empty value are errors; only an absent parameter
// means Auto.
Result<ProvisionMode> provision_mode(std::string_view dsn) {
  ProvisionMode mode = ProvisionMode::Auto;
  for (const UrlPiece& p : split_url(dsn).pieces) {
    if (!p.key || *p.key != "provision") continue;
    if (p.value == "auto") mode = ProvisionMode::Auto;
    else if (p.value == "never") mode = ProvisionMode::Never;
    else
      return std::unexpected(KelnoError::validation("postgres URL: provision=" + core::quote_debug(p.value) +
                                                    " is not a mode (auto|never)"));
  }
  return mode;
}

// Addresses that differ only in the store's parameters share a key: "?schema=a&pool=4&x=1" and
// "?x=1&schema=b" both end in "?x=1". The other pieces keep their order and spelling, so the same
// options in another order make a different key.
std::string pool_key(std::string_view dsn) {
  std::string key(dsn);
  for (std::string_view name : {"pool", "pool_idle_secs", "provision", "schema", "meta_schema"})
    key = strip_param(key, name);
  return key;
}

}  // namespace kelno::store::pg
