#include "store/pg/drop.hpp"

#include "store/pg/layout.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/pool.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// A missing schema or table means there is nothing held; any other failure
// of the hold query must not be read as "no holds".
bool is_absent(const PGresult* r) {
  const char* state = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state == nullptr) return false;
  const std::string_view s(state);
  return s == "3F000" || s == "42P01";
}

}  // namespace

Result<void> drop_postgres_schema_with(std::string_view dsn, std::string_view schema, const DropOptions& options) {
  KELNO_TRY(auto layout, PgLayout::from_url(dsn, schema));
  KELNO_TRY(auto pooled, PgPool::for_url(dsn));
  KELNO_TRY(auto checkout, PgPool::checkout(pooled.first));
  PGconn* c = checkout.client();
  auto fail = [&](KelnoError e) -> Result<void> {
    if (checkout.conn().closed() || PgDb::is_connection_dead(e)) checkout.mark_broken();
    return std::unexpected(std::move(e));
  };
  if (!options.hold_override) {
    const std::string sql = "SELECT k FROM \"" + layout.meta_schema() + "\".meta WHERE k LIKE 'hold:%' ORDER BY k";
    ResultPtr r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
      std::string names;
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::string_view k = PQgetvalue(r.get(), i, 0);
        while (k.starts_with("hold:")) k.remove_prefix(5);
        names += (i == 0 ? "" : ", ") + std::string(k);
      }
      if (PQntuples(r.get()) > 0)
        return std::unexpected(KelnoError::legal_hold(
            "schema \"" + std::string(schema) + "\" carries live legal holds on " + names +
            " \xE2\x80\x94 dropping it would destroy held records; release the holds or drop with an explicit "
            "override"));
    } else if (!is_absent(r.get())) {
      return fail(pg_err(r.get(), c));
    }
  }
  std::string drop;
  for (const std::string& s : layout.schemas()) drop += (drop.empty() ? "" : "; ") + ("DROP SCHEMA IF EXISTS \"" + s + "\" CASCADE");
  ResultPtr r(PQexec(c, drop.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(pg_err(r.get(), c));
  return {};
}

}  // namespace kelno::store::pg
