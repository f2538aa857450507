/*
 * Drops a memory's schemas in one transaction on a pooled connection. drop_postgres_schema_with
 * builds the layout, opens the transaction and hands over to drop_in_transaction, which surveys
 * the schemas, locks the counter rows, looks for legal holds and only then drops. Once the
 * connection is checked out, every error goes through `fail`, which either rolls back or marks the
 * connection broken.
 */
#include "store/pg/drop.hpp"

#include "store/pg/layout.hpp"
#include "store/pg/memory_schema.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/pool.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

Result<void> run_simple(PGconn* c, const std::string& sql) {
  ResultPtr r(PQexec(c, sql.c_str()));
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  return {};
}

Result<void> refuse_held(PGconn* c, const PgLayout& layout, std::string_view schema) {
  const std::string sql = "SELECT k FROM \"" + layout.meta_schema() + "\".meta WHERE k LIKE 'hold:%' ORDER BY k";
  ResultPtr r(PQexec(c, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  if (PQntuples(r.get()) == 0) return {};
  std::string names;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string_view k = PQgetvalue(r.get(), i, 0);
    while (k.starts_with("hold:")) k.remove_prefix(5);
    names += (i == 0 ? "" : ", ") + std::string(k);
  }
  return std::unexpected(KelnoError::legal_hold(
      "schema \"" + std::string(schema) + "\" carries live legal holds on " + names +
      " \xE2\x80\x94 dropping it would destroy held records; release the holds or drop with an explicit "
      "override"));
}

// Inside the drop's transaction. The writers' counter rows are locked
// before the holds are read: a hold's placement takes them too, so a hold
// committed before this lock is seen here, and one placed after waits for
// the drop.
Result<void> drop_in_transaction(PGconn* c, const PgLayout& layout, std::string_view schema,
                                 const DropOptions& options) {
  KELNO_TRY(auto survey, survey_schemas(c, layout));
  if (!survey.exists) return {};
  if (!survey.stamped || !survey.foreign.empty()) return std::unexpected(not_a_memory(layout, survey, "drop"));
  // Selecting from a missing counters table would fail and abort the whole transaction, hence the
  // test. The fixed order by name keeps two lockers that both use it from deadlocking on these
  // rows.
  if (survey.counters) {
    KELNO_TRY_VOID(run_simple(c, "SELECT name FROM \"" + layout.meta_schema() +
                                     "\".counters ORDER BY name FOR UPDATE"));
  }
  // An override skips only this test; the stamp and foreign-relation checks above still apply.
  if (!options.hold_override) KELNO_TRY_VOID(refuse_held(c, layout, schema));
  std::string drop;
  for (const std::string& s : layout.schemas())
    drop += (drop.empty() ? "" : "; ") + ("DROP SCHEMA IF EXISTS \"" + s + "\" CASCADE");
  // In the paired layout both DROPs travel in one string inside the open transaction, so a failure
  // of the second also undoes the first.
  return run_simple(c, drop);
}

}  // namespace

Result<void> drop_postgres_schema_with(std::string_view dsn, std::string_view schema, const DropOptions& options) {
  KELNO_TRY(auto layout, PgLayout::from_url(dsn, schema));
  KELNO_TRY(auto pooled, PgPool::for_url(dsn));
  KELNO_TRY(auto checkout, PgPool::checkout(pooled.first));
  PGconn* c = checkout.client();
  auto fail = [&](KelnoError e) -> Result<void> {
    // A dead connection cannot carry a ROLLBACK, so it is only marked. A live one must leave the
    // transaction before it is used again; the result of that ROLLBACK is ignored, and the caller
    // gets the first error.
    if (checkout.conn().closed() || PgDb::is_connection_dead(e)) {
      checkout.mark_broken();
    } else {
      ResultPtr r(PQexec(c, "ROLLBACK"));
    }
    return std::unexpected(std::move(e));
  };
  if (auto begun = run_simple(c, "BEGIN"); !begun) return fail(std::move(begun).error());
  if (auto done = drop_in_transaction(c, layout, schema, options); !done) return fail(std::move(done).error());
  if (auto committed = run_simple(c, "COMMIT"); !committed) return fail(std::move(committed).error());
  return {};
}

}  // namespace kelno::store::pg
