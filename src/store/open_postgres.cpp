// Opening a memory that lives in a PostgreSQL schema, and mounts.
#include "store/open.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/store_ddl.hpp"
#include "store/pg/url.hpp"

namespace kelno::store {

Result<std::unique_ptr<Kelno>> open_postgres_internal(std::string_view dsn, std::string_view schema,
                                                      std::optional<KelnoOptions> options, TelemetryMode telemetry) {
  // A key is refused before anything is opened, so this failure leaves no connection or sidecar
  // behind.
  if (options && options->encryption_key)
    return std::unexpected(KelnoError::validation(
        "encryption_key is a file-backend capability (page cipher); on the postgres backend use TDE/pgcrypto at "
        "the deployment layer. If you wanted it for ANONYMIZATION \xE2\x80\x94 deterministic value-derived "
        "pseudonyms and the mapping vault \xE2\x80\x94 use KelnoOptions::anon_key instead: a host-supplied 32-byte "
        "key (from your KMS) that works on every backend and is independent of encryption at rest"));
  // Absent options mean read-write. The flag is copied out here because `options` is moved into
  // finish_open at the end.
  const bool read_only = options && options->read_only;
  std::vector<std::string> warnings;
  // Runs ahead of the sidecar step: a read-only open that asked for telemetry gains one warning,
  // its mode becomes Off, and finish_open receives a null sidecar.
  if (read_only && telemetry != TelemetryMode::Off) {
    warnings.emplace_back(kTelemetryDowngraded);
    telemetry = TelemetryMode::Off;
  }
  KELNO_TRY(auto db, pg::PgDb::open(dsn, schema, pg::kPgStoreDdl, read_only,
                                    pg::SchemaStamp{.table = "meta", .key = "pg_schema", .value = "2"},
                                    pg::kPgEnsuredAtOpen));
  // Copied while `db` is still owned here, since finish_open takes it over; they follow any
  // downgrade warning in the list.
  if (db->pool_note()) warnings.push_back(*db->pool_note());
  if (db->index_warning()) warnings.push_back(*db->index_warning());
  if (db->tls_warning()) warnings.push_back(*db->tls_warning());
  std::unique_ptr<Telemetry> sidecar;
  if (telemetry != TelemetryMode::Off) {
    KELNO_TRY(sidecar, Telemetry::open_pg(dsn, schema, telemetry));
  }
  return finish_open(std::move(db), std::move(options), std::nullopt, std::move(sidecar), std::move(warnings),
                     std::nullopt);
}

// A file path on either side gives false, and so does a URL that fails to split, even when both
// strings are identical.
bool same_postgres_memory(std::string_view a, std::string_view b) {
  if (!pg::is_postgres_url(a) || !pg::is_postgres_url(b)) return false;
  auto sa = pg::split_schema_url(pg::strip_param(a, "provision"));
  auto sb = pg::split_schema_url(pg::strip_param(b, "provision"));
  return sa && sb && *sa == *sb;
}

Result<std::unique_ptr<Kelno>> open_mount(std::string_view path) {
  KelnoOptions options;
  options.read_only = true;
  // The lambda gives KELNO_TRY its own scope to return from: a URL that fails to split lands in
  // `opened` like any other failed open, and so still passes the check below.
  Result<std::unique_ptr<Kelno>> opened = [&]() -> Result<std::unique_ptr<Kelno>> {
    if (pg::is_postgres_url(path)) {
      KELNO_TRY(auto split, pg::split_schema_url(path));
      return open_postgres_internal(split.first, split.second, std::move(options), TelemetryMode::Off);
    }
    return open_internal(path, std::move(options), TelemetryMode::Off);
  }();
  // Only the ReadOnly kind is reworded, with its own payload kept in front; other errors and a
  // successful handle are returned unchanged.
  if (!opened && opened.error().kind() == core::ErrorKind::ReadOnly)
    return std::unexpected(KelnoError::read_only(
        opened.error().payload() +
        " \xE2\x80\x94 a mount is opened read-only, and a read-only open cannot re-stamp a declaration. Open this "
        "memory read-write once with the settings it should declare, then mount it"));
  return opened;
}

}  // namespace kelno::store
