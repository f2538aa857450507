/*
 * Checks schema names and decides which schema each store table lives in. single, paired and
 * from_url build a PgLayout and refuse a bad name before it can reach any SQL; schema_for then
 * answers for one table, and schemas lists the distinct schemas of the layout.
 */
#include "store/pg/layout.hpp"

#include <array>

#include "core/json/debug_quote.hpp"
#include "store/pg/url.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

bool valid_schema_name(std::string_view name) {
  // PostgreSQL cuts identifiers beyond 63 bytes, so two longer names could end up as one schema.
  // As the loop below refuses quotes and blanks, the SQL builders can put a name between double
  // quotes without escaping it.
  if (name.empty() || name.size() > 63) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The catalogs every database carries; "pg_" is reserved for them.
bool is_server_schema(std::string_view name) {
  return name == "information_schema" || name.starts_with("pg_");
}

Result<void> check_name(std::string_view name) {
  if (!valid_schema_name(name))
    return std::unexpected(KelnoError::validation(
        "postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got " + core::quote_debug(name)));
  if (is_server_schema(name))
    return std::unexpected(KelnoError::validation("postgres schema " + core::quote_debug(name) +
                                                  " is one of the server's own catalogs \xE2\x80\x94 a memory "
                                                  "never lives there; name a schema of its own"));
  return {};
}

}  // namespace

// In a paired layout these tables go to the metadata schema; a name not listed, even an unknown
// one, falls to the memory schema.
bool is_meta_table(std::string_view table) {
  static constexpr std::array<std::string_view, 8> kMeta = {
      "meta",           "ns_reg",           "counters",          "telem_meta",
      "telem_query_stat", "telem_recall_log", "telem_budget_stat", "telem_grain_access"};
  for (std::string_view t : kMeta)
    if (t == table) return true;
  return false;
}

Result<PgLayout> PgLayout::single(std::string_view schema) {
  KELNO_TRY_VOID(check_name(schema));
  // Both members get the same name, so schema_for needs no case for this layout.
  return PgLayout(std::string(schema), std::string(schema));
}

Result<PgLayout> PgLayout::paired(std::string_view schema, std::string_view meta_schema) {
  KELNO_TRY_VOID(check_name(schema));
  KELNO_TRY_VOID(check_name(meta_schema));
  if (schema == meta_schema)
    return std::unexpected(KelnoError::validation(
        "postgres URL: meta_schema=" + core::quote_debug(meta_schema) +
        " names the memory schema itself \xE2\x80\x94 the metadata schema must be a different schema; omit the "
        "parameter for the single-schema layout"));
  return PgLayout(std::string(schema), std::string(meta_schema));
}

Result<PgLayout> PgLayout::from_url(std::string_view dsn, std::string_view schema) {
  // Qualified because the plain name would find the class's own meta_schema member first.
  KELNO_TRY(auto meta, pg::meta_schema(dsn));
  if (!meta) return single(schema);
  return paired(schema, *meta);
}

std::vector<std::string> PgLayout::schemas() const {
  // Returning both members here would list the same schema twice.
  if (!is_paired()) return {schema_};
  return {schema_, meta_schema_};
}

const std::string& PgLayout::schema_for(std::string_view table) const {
  // The reference points into this layout, so it must not outlive it.
  return is_meta_table(table) ? meta_schema_ : schema_;
}

}  // namespace kelno::store::pg
