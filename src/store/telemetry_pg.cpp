/*
 * Opens telemetry on PostgreSQL with its DDL and schema stamp, then hands the database over to
 * finish_migrated.
 */
#include "store/pg/pg_db.hpp"
#include "store/pg/store_ddl.hpp"
#include "store/telemetry.hpp"

namespace kelno::store {

Result<std::unique_ptr<Telemetry>> Telemetry::open_pg(std::string_view dsn, std::string_view schema,
                                                      TelemetryMode mode) {
  KELNO_TRY(auto db, pg::PgDb::open(dsn, schema, pg::kPgTelemetryDdl, false,
                                    pg::SchemaStamp{.table = "telem_meta", .key = "schema_version", .value = "2"}));
  // Read before the call below, since std::move(db) may empty the pointer first.
  const bool current = db->stamp_current();
  return finish_migrated(std::move(db), mode, current);
}

}  // namespace kelno::store
