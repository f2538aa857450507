#pragma once
// Saved queries: eighteen built-ins every memory has and the user queries
// DEFINE QUERY adds. A query is kept as CAL text with `$name` references to
// its declared parameters; the text is parsed again whenever it runs.
//
// The registry keeps no storage of its own and is not synchronised: its
// owner holds it behind a mutex, writes each user query as a PersistedQuery
// in the meta row "qry:<name>" and rebuilds it from those rows with
// register_full. Every failed call leaves it unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/ast/condition.hpp"
#include "core/json/json_error.hpp"

namespace kelno::cal {

// Built-ins count towards the limit.
inline constexpr std::size_t kMaxSavedQueries = 100;
inline constexpr std::size_t kMaxQueryBodyBytes = 8192;
inline constexpr std::size_t kMaxQueryParams = 10;
inline constexpr std::string_view kQueryMetaPrefix = "qry:";

struct QueryEntry {
  std::optional<std::uint64_t> last_run_at;  // seconds since the epoch
  std::optional<std::uint64_t> updated_at;   // seconds since the epoch
  std::string body;
  std::string description;
  std::vector<QueryParam> params;  // a parameter without default is required
  bool builtin = false;
};

struct QueryListEntry {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  std::string name;
  std::string description;
  std::size_t param_count = 0;
  std::size_t body_size = 0;
  bool builtin = false;
};

class QueryRegistry {
 public:
  // Holds the eighteen built-ins.
  QueryRegistry();

  // A plain name of at most 64 characters (a letter, then letters, digits,
  // blanks, "_" and "-"; no blank at either end, never two in a row), or an
  // agent pack's "agent/<pack>/<name>".
  static bool is_valid_name(std::string_view name);

  // Inserts a user query or replaces the user query of that name; an absent
  // updated_at is stamped with the current time. Fails with a plain text.
  std::expected<void, std::string> register_full(std::string_view name, std::string_view body,
                                                 std::string_view description, std::vector<QueryParam> params,
                                                 std::optional<std::uint64_t> last_run_at,
                                                 std::optional<std::uint64_t> updated_at);
  std::expected<void, std::string> remove(std::string_view name);

  const QueryEntry* get(std::string_view name) const;
  // Newest updated_at first (absent counts as 0); equal keys, the built-ins
  // among them, in no particular order.
  std::vector<QueryListEntry> list() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void insert_builtin(std::string_view name, std::string_view body, std::string_view description,
                      const std::vector<std::string_view>& params);

  std::unordered_map<std::string, QueryEntry> entries_;
};

// SHA-256 of the body's bytes as stored, 64 lowercase hex digits.
std::string query_body_hash(std::string_view body);

// The stored form of a user query; its name is the rest of the meta key.
struct PersistedQuery {
  std::string body;
  std::string description;
  std::vector<QueryParam> params;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;

  static PersistedQuery from_entry(const QueryEntry& entry);
};

// Only "body" is required; unknown keys are skipped, a repeated key fails.
// Every failure carries the line and column of the stored text where it
// was found.
std::expected<PersistedQuery, core::JsonError> read_persisted_query(std::string_view text);
// Compact, keys in the order body, description, params, last_run_at,
// updated_at; an absent timestamp is null, an absent default is left out.
std::string write_persisted_query(const PersistedQuery& record);

}  // namespace kelno::cal
