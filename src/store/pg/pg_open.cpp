// Opening a PostgreSQL memory: verify (read-only) or stamp-check and
// bootstrap (read-write) its schema on one checked-out connection.
#include <vector>

#include "store/pg/binds.hpp"
#include "store/pg/dialect.hpp"
#include "store/pg/memory_schema.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/url.hpp"

namespace kelno::store::pg {

using core::KelnoError;

namespace {

// Opens a PostgreSQL memory and hands back a PgDb built on the shared pool rather than on the
// connection used for opening. A read-only open just inspects the schemas and refuses what is
// incomplete. A read-write open compares the stored stamp first, and goes on to the layout check,
// the survey and the DDL when the stamp does not match. Schema changes made here go through
// bootstrap_once, one transaction under an advisory lock, which ensure_indexes reuses. PgLayout
// decides which schema each table is looked up in, and failures travel back as Result errors.
// PgDb::attach takes none of these steps.
constexpr std::string_view kDash = "\xE2\x80\x94";

std::string quote_ident(std::string_view name) { return "\"" + std::string(name) + "\""; }
std::string qualified(const PgLayout& layout, std::string_view table) {
  return quote_ident(layout.schema_for(table)) + "." + std::string(table);
}

// One statement with text parameters and text results.
Result<ResultPtr> run(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
  // These pointers borrow from `params`, which must stay unchanged until the call returns. The
  // server infers the parameter types, and the final 0 asks for results as text, which the helpers
  // below rely on.
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0));
  const auto status = PQresultStatus(r.get());
  // A null result, as when libpq runs out of memory, reads as PGRES_FATAL_ERROR and so ends here
  // too.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  return r;
}

// Reads the first column of the first row, where PostgreSQL writes true as "t". No row counts as
// false, and so does NULL, which PQgetvalue returns as an empty string. An error means that the
// query itself failed.
Result<bool> boolean(PGconn* c, const std::string& sql, const std::string& param) {
  KELNO_TRY(auto r, run(c, sql, {param}));
  return PQntuples(r.get()) > 0 && std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
}

// to_regclass gives NULL for a name that does not resolve, even when its schema is absent, so a
// missing relation is a plain false and not a failed statement. It parses the name as SQL would,
// so callers pass the schema part already quoted.
Result<bool> relation_present(PGconn* c, const std::string& name) {
  return boolean(c, "SELECT to_regclass($1) IS NOT NULL", name);
}

// Stops at the first schema that is absent. The names go in unquoted because they are compared as
// data with the catalog, unlike the names given to relation_present.
Result<bool> schemas_exist(PGconn* c, const PgLayout& layout) {
  for (const std::string& schema : layout.schemas()) {
    KELNO_TRY(auto exists,
              boolean(c, "SELECT EXISTS(SELECT 1 FROM information_schema.schemata WHERE schema_name = $1)", schema));
    if (!exists) return false;
  }
  return true;
}

// An absent table, an absent key and a NULL value all come back as an empty optional. The table is
// probed first because selecting from a missing one would be an error, and a new memory has no
// stamp table yet.
Result<std::optional<std::string>> schema_stamp(PGconn* c, const PgLayout& layout, const SchemaStamp& stamp) {
  const std::string table = qualified(layout, stamp.table);
  KELNO_TRY(auto present, relation_present(c, table));
  if (!present) return std::optional<std::string>{};
  KELNO_TRY(auto r, run(c, "SELECT v FROM " + table + " WHERE k = $1", {std::string(stamp.key)}));
  // NULL needs its own test: PQgetvalue would return "" for it, which would pass for a stored
  // stamp.
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::optional<std::string>{};
  return std::optional<std::string>(PQgetvalue(r.get(), 0, 0));
}

std::string schema_label(const PgLayout& layout) {
  if (!layout.is_paired()) return quote_ident(layout.schema());
  return quote_ident(layout.schema()) + " (metadata schema " + quote_ident(layout.meta_schema()) + ")";
}

// Tells the layouts apart by where `meta` lies. A paired DSN is refused if the main schema holds
// `meta`; a single-schema DSN is refused if that schema holds `grains` without `meta`. A schema
// with neither table passes in both cases, so a new memory can still be bootstrapped.
Result<void> check_layout(PGconn* c, const PgLayout& layout) {
  KELNO_TRY(auto has_meta, relation_present(c, quote_ident(layout.schema()) + ".meta"));
  if (layout.is_paired()) {
    if (!has_meta) return {};
    return std::unexpected(KelnoError::schema_layout(
        "postgres schema " + quote_ident(layout.schema()) +
        " carries its engine metadata in-schema (the single-schema layout), but this DSN names meta_schema=" +
        quote_ident(layout.meta_schema()) + " " + std::string(kDash) +
        " opening it paired would split counters, the namespace registry, legal holds, retention policies and "
        "saved queries across two schemas. Either drop meta_schema from the DSN, or move the metadata tables "
        "explicitly (`ALTER TABLE \xE2\x80\xA6 SET SCHEMA`, see docs/deployment-profile.md \"Paired layout\") and "
        "retry"));
  }
  if (has_meta) return {};
  KELNO_TRY(auto has_grains, relation_present(c, quote_ident(layout.schema()) + ".grains"));
  if (!has_grains) return {};
  return std::unexpected(KelnoError::schema_layout(
      "postgres schema " + quote_ident(layout.schema()) + " holds memory tables but no meta table " + std::string(kDash) +
      " the shape of a paired-layout memory whose engine metadata lives in a separate schema " + std::string(kDash) +
      " and this DSN names no meta_schema. Add ?meta_schema=<its metadata schema> to the DSN; a single-schema open "
      "would bootstrap a second, empty set of engine metadata beside the real one"));
}

// The layout check comes first, so that a DSN naming the wrong layout gets that explanation and
// not a list of missing tables.
Result<void> verify_read_only(PGconn* c, const PgLayout& layout) {
  const std::string label = schema_label(layout);
  KELNO_TRY_VOID(check_layout(c, layout));
  KELNO_TRY(auto exist, schemas_exist(c, layout));
  if (!exist)
    return std::unexpected(KelnoError::memory_missing(
        "postgres schema " + label + " does not exist " + std::string(kDash) +
        " a read-only open never runs bootstrap DDL (CREATE SCHEMA included), so it cannot create it. Either a "
        "schema name is wrong, or the memory has never been created: have the owning role open it read-write once "
        "(or run the migration), then retry read-only"));
  std::string missing;
  // Collects the absent tables before refusing, so one error names them all: with terms and oplog
  // missing from schema s, the list reads "s".terms, "s".oplog.
  for (std::string_view table : {"meta", "terms", "grains", "oplog", "fts_doc"}) {
    const std::string name = qualified(layout, table);
    KELNO_TRY(auto present, relation_present(c, name));
    if (!present) missing += (missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty())
    return std::unexpected(KelnoError::memory_missing(
        "postgres schema " + label + " exists but is not fully initialized " + std::string(kDash) +
        " missing table(s): " + missing + " " + std::string(kDash) +
        " a read-only open never runs bootstrap DDL to add them. Have the owning role open this memory read-write "
        "once to finish migrating it, then retry read-only"));
  // The tables can all be present and still have an older shape, so one column is checked as well.
  KELNO_TRY(auto hashed, boolean(c,
                                 "SELECT EXISTS(SELECT 1 FROM information_schema.columns WHERE table_schema = $1 AND "
                                 "table_name = 'terms' AND column_name = 'term_hash')",
                                 layout.schema()));
  if (!hashed)
    return std::unexpected(KelnoError::memory_missing(
        "postgres schema " + quote_ident(layout.schema()) +
        " predates the digest-keyed dictionary (terms.term_hash is missing) " + std::string(kDash) +
        " a read-only open never runs the migration that adds it. Have the owning role open this memory read-write "
        "once, then retry read-only"));
  return {};
}

KelnoError not_provisioned(PGconn* c, const PgLayout& layout, std::string_view version) {
  const std::string label = schema_label(layout);
  // A host provisions by opening the memory once without provision=never;
  // there is no separate tool to run.
  const std::string hint = "the memory open once read-write with provision=auto (the default)";
  auto exist = schemas_exist(c, layout);
  if (exist && *exist)
    return KelnoError::not_provisioned(
        "postgres schema " + label + " exists but is not stamped at schema version " + std::string(version) +
        ", and this DSN says provision=never " + std::string(kDash) +
        " so no bootstrap DDL was attempted. It was created by an older build, or a migration did not finish: have " +
        hint + " by a role that owns the schema, then retry");
  return KelnoError::not_provisioned(
      "postgres schema " + label + " does not exist, and this DSN says provision=never " + std::string(kDash) +
      " so no CREATE SCHEMA was attempted. Either a schema name is wrong, or the memory has never been created: have " +
      hint + " by a role that may create it, then retry");
}

// Lock, schemas, DDL and stamp commit together or not at all. The connection must not be inside a
// transaction already, since the COMMIT or ROLLBACK here would end that one.
Result<void> bootstrap_once(PGconn* c, const PgLayout& layout, std::span<const std::string_view> ddl,
                            const std::optional<SchemaStamp>& stamp) {
  KELNO_TRY_VOID(run(c, "BEGIN"));
  // A lambda, so that each early return inside it reaches the one ROLLBACK below.
  auto work = [&]() -> Result<void> {
    // Opens of the same main schema take turns here; two names whose hashes collide merely wait
    // for each other. The lock belongs to the transaction, so COMMIT or ROLLBACK frees it and no
    // unlock is needed.
    KELNO_TRY_VOID(run(c, "SELECT pg_advisory_xact_lock(hashtext('kelno_bootstrap'), hashtext($1))",
                       {layout.schema()}));
    for (const std::string& schema : layout.schemas())
      KELNO_TRY_VOID(run(c, "CREATE SCHEMA IF NOT EXISTS " + quote_ident(schema)));
    // LOCAL ends the setting with the transaction, so the pooled session returns to its own search
    // path. The main schema stands first, so an unqualified CREATE lands there.
    KELNO_TRY_VOID(run(c, "SET LOCAL search_path TO " + quote_ident(layout.schema()) + ", public, ext"));
    for (std::string_view statement : ddl) {
      const std::string sql = qualify_tables(statement, layout);
      // PQexec accepts several commands in one string, which PQexecParams in run does not. An
      // empty string yields PGRES_EMPTY_QUERY and so fails the bootstrap.
      ResultPtr r(PQexec(c, sql.c_str()));
      const auto status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return std::unexpected(KelnoError::storage("bootstrap failed: " + pg_err(r.get(), c).to_string() + " " +
                                                   std::string(kDash) + " in: " + sql));
    }
    // Written last and in the same transaction, so a stamp is never visible without the DDL it
    // vouches for. Index-only runs pass no stamp and leave the stored one alone.
    if (stamp)
      KELNO_TRY_VOID(run(c,
                         "INSERT INTO " + qualified(layout, stamp->table) +
                             "(k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v",
                         {std::string(stamp->key), std::string(stamp->value)}));
    return {};
  };
  // After an error the server rejects further statements until the transaction ends, and this
  // session may go back to the pool. `done` already holds the first error, which is the one
  // reported.
  if (auto done = work(); !done) {
    ResultPtr r(PQexec(c, "ROLLBACK"));
    return done;
  }
  KELNO_TRY_VOID(run(c, "COMMIT"));
  return {};
}

// The name in "CREATE INDEX IF NOT EXISTS <name> ON …".
std::string_view created_index(std::string_view statement) {
  // "CREATE INDEX IF NOT EXISTS a_idx ON t (x)" gives a_idx. The match is exact, so CREATE TABLE
  // and CREATE UNIQUE INDEX give an empty view. The result points into `statement`.
  constexpr std::string_view kHead = "CREATE INDEX IF NOT EXISTS ";
  if (!statement.starts_with(kHead)) return {};
  statement.remove_prefix(kHead.size());
  return statement.substr(0, statement.find(' '));
}

// Runs `ensured` when an index one of them names is missing (a table among
// them is created before its index); a failure is the open's warning, not
// its error.
Result<std::optional<std::string>> ensure_indexes(PGconn* c, const PgLayout& layout,
                                                  std::span<const std::string_view> ensured) {
  // Builds a PostgreSQL array literal: a_idx and b_idx become {a_idx,b_idx}. The elements are not
  // quoted, so the names must be plain identifiers. With no index named, both counts are 0 and no
  // DDL runs.
  std::string names = "{";
  std::int64_t named = 0;
  for (std::string_view statement : ensured) {
    const std::string_view name = created_index(statement);
    if (name.empty()) continue;
    names += (names.size() > 1 ? "," : "") + std::string(name);
    ++named;
  }
  names += "}";
  // Indexes are matched by name alone, in the schema that holds `triples`; their definitions are
  // not compared.
  KELNO_TRY(auto found, run(c, "SELECT count(*) FROM pg_indexes WHERE schemaname = $1 AND indexname = ANY($2::text[])",
                            {layout.schema_for("triples"), names}));
  const auto present = PQntuples(found.get()) > 0 ? text_integer(PQgetvalue(found.get(), 0, 0)) : std::nullopt;
  if (present && *present >= named) return std::optional<std::string>{};
  auto built = bootstrap_once(c, layout, ensured, std::nullopt);
  // Losing the race to another open counts as success and gives no warning.
  if (built || PgDb::is_lost_bootstrap_race(built.error())) return std::optional<std::string>{};
  return std::optional<std::string>("the indexes that keep an erasure's cost to what it erases could not be created (" +
                                    built.error().to_string() + ") " + std::string(kDash) +
                                    " erasures read whole tables until a role that owns the schema opens it once");
}

}  // namespace

Result<std::unique_ptr<PgDb>> PgDb::open(std::string_view dsn, std::string_view schema,
                                         std::span<const std::string_view> ddl, bool read_only,
                                         std::optional<SchemaStamp> stamp,
                                         std::span<const std::string_view> ensured) {
  KELNO_TRY(auto layout, PgLayout::from_url(dsn, schema));
  KELNO_TRY(auto pooled, PgPool::for_url(dsn));
  KELNO_TRY(auto checkout, PgPool::checkout(pooled.first));
  PGconn* c = checkout.client();
  // Set only when the stored stamp equals the wanted one. It stays false for read-only opens and
  // after this open's own bootstrap succeeds, and both then skip the index step below.
  bool current = false;
  auto checks = [&]() -> Result<void> {
    if (read_only) return verify_read_only(c, layout);
    if (stamp) {
      KELNO_TRY(auto stored, schema_stamp(c, layout, *stamp));
      // An absent stamp never equals a value, so it falls through to the bootstrap path. A match
      // skips the layout check, the survey and the DDL.
      if (stored == stamp->value) {
        current = true;
        return {};
      }
    }
    KELNO_TRY_VOID(check_layout(c, layout));
    KELNO_TRY(auto survey, survey_schemas(c, layout));
    if (survey.exists && !survey.stamped && !survey.foreign.empty())
      return std::unexpected(not_a_memory(layout, survey, "open"));
    // Consulted only once the stamp has failed to match, so provision=never still opens a memory
    // that is up to date. The "2" serves only the message when no stamp was given.
    KELNO_TRY(auto mode, provision_mode(dsn));
    if (mode == ProvisionMode::Never) return std::unexpected(not_provisioned(c, layout, stamp ? stamp->value : "2"));
    auto first = bootstrap_once(c, layout, ddl, stamp);
    if (first || !is_lost_bootstrap_race(first.error())) return first;
    // The winner of the race may have committed the wanted stamp meanwhile, which leaves nothing
    // to do. Otherwise the bootstrap runs once more, and that second result is final.
    if (stamp) {
      KELNO_TRY(auto stored, schema_stamp(c, layout, *stamp));
      if (stored == stamp->value) {
        current = true;
        return {};
      }
    }
    return bootstrap_once(c, layout, ddl, stamp);
  };
  if (auto done = checks(); !done) {
    // A dead session must be marked, or ending the checkout could put it back among the idle ones.
    // After other errors the connection stays usable.
    if (checkout.conn().closed() || is_connection_dead(done.error())) checkout.mark_broken();
    return std::unexpected(std::move(done).error());
  }
  std::optional<std::string> index_warning;
  if (current && !ensured.empty()) {
    KELNO_TRY(auto mode, provision_mode(dsn));
    // Building indexes is DDL too, so provision=never rules it out even when the stamp matches.
    if (mode != ProvisionMode::Never) {
      auto ensured_now = ensure_indexes(c, layout, ensured);
      if (!ensured_now) {
        if (checkout.conn().closed() || is_connection_dead(ensured_now.error())) checkout.mark_broken();
        return std::unexpected(std::move(ensured_now).error());
      }
      index_warning = std::move(*ensured_now);
    }
  }
  const bool password = checkout.conn().used_password;
  auto plan = pgtls::plan_connect(pooled.first->key());
  // `layout` is moved from here, which is why the query below reads db->layout().
  auto db = std::make_unique<PgDb>(pooled.first, std::move(layout));
  db->pool_note_ = std::move(pooled.second);
  db->stamp_current_ = current;
  db->index_warning_ = std::move(index_warning);
  if (stamp && stamp->table == kMemoryStampTable) {
    // On the open's own connection: a pool of one has no other to give.
    // Read before any id is cached, by readers too: the first read then
    // knows whether an erasure retired ids since.
    auto generation = run(c, "SELECT v FROM " + qualified(db->layout(), "counters") + " WHERE name = 'retired'");
    // A reader carries on without the generation: verify_read_only does not look for `counters`,
    // so the table may be absent. For a read-write open the same failure is an error.
    if (!generation && !read_only) return std::unexpected(std::move(generation).error());
    if (generation && PQntuples(generation->get()) > 0)
      db->retired_generation_ = text_integer(PQgetvalue(generation->get(), 0, 0)).value_or(0);
  }
  if (plan && (password || plan->dsn_password)) db->tls_warning_ = pgtls::password_warning(plan->mode);
  return db;
}

// Builds the handle without checking out a connection or looking at the schema, so a missing or
// outdated memory is not noticed here. The pool's note is dropped.
Result<std::unique_ptr<PgDb>> PgDb::attach(std::string_view url) {
  KELNO_TRY(auto split, split_schema_url(url));
  KELNO_TRY(auto layout, PgLayout::from_url(split.first, split.second));
  KELNO_TRY(auto pooled, PgPool::for_url(split.first));
  return std::make_unique<PgDb>(std::move(pooled.first), std::move(layout));
}

}  // namespace kelno::store::pg
