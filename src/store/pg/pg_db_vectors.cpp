// Vectors on PostgreSQL: a pgvector column of `embeddings` whose dimension
// is fixed by the first embedder, and an HNSW index (cosine distance) over
// it. These statements name their schema themselves and go to the server
// as they are: no translation, no session alignment, no retry.
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

namespace {

// Sends one statement, with `param` bound as $1 in text form when there is one, and hands back the
// result in text format. Both a command's completion and a set of rows count as success. A null
// result from libpq reads as a fatal status, so it reaches pg_err, which then takes the
// connection's message.
Result<ResultPtr> send(PGconn* c, const std::string& sql, const std::optional<std::string>& param = std::nullopt) {
  const char* value = param ? param->c_str() : nullptr;
  ResultPtr r(param ? PQexecParams(c, sql.c_str(), 1, nullptr, &value, nullptr, nullptr, 0) : PQexec(c, sql.c_str()));
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  return r;
}

std::string own_text(const KelnoError& e) { return e.payload(); }

// Reads a non-negative decimal number with an optional leading plus. A minus sign, a space, an
// empty text or a value beyond INT64_MAX gives no value.
std::optional<std::int64_t> whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    // The bound is tested before multiplying, so v never overflows: with v = 922337203685477580 a
    // following 7 gives exactly INT64_MAX and passes, while an 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Runs `work` on the connection statement_connection picks. `own` is declared here so that a
// checkout placed in it lasts until `work` has returned.
Result<void> PgDb::on_connection(const std::function<Result<void>(PGconn*)>& work) {
  std::optional<Checkout> own;
  KELNO_TRY(Checkout * use, statement_connection(own));
  auto done = work(use->client());
  // An ordinary SQL error leaves the connection in use; only a failure that closed or killed it
  // marks it broken.
  if (!done && (use->conn().closed() || is_connection_dead(done.error()))) use->mark_broken();
  return done;
}

// Adds the vector column if it is absent, then reads back the dimension it really has. The second
// step is needed because ADD COLUMN IF NOT EXISTS succeeds on an existing column whatever its
// type: with vector(384) in place and dim 768, the ALTER passes and the comparison below refuses.
Result<void> PgDb::ensure_embeddings(std::uint32_t dim) {
  const std::string schema = "\"" + layout_.schema() + "\"";
  return on_connection([&](PGconn* c) -> Result<void> {
    (void)send(c, "CREATE EXTENSION IF NOT EXISTS vector WITH SCHEMA public");
    // The outcome of creating the extension is not looked at. If the vector type is missing after
    // it, this statement fails, and its error mentions the extension.
    auto added = send(c, "ALTER TABLE " + schema + ".embeddings ADD COLUMN IF NOT EXISTS vec vector(" +
                             std::to_string(dim) + ")");
    if (!added)
      return std::unexpected(KelnoError::storage("cannot add vector(" + std::to_string(dim) +
                                                 ") column (is the pgvector extension available?): " +
                                                 own_text(added.error())));
    KELNO_TRY(auto r, send(c,
                           "SELECT a.atttypmod FROM pg_attribute a\n  JOIN pg_class c ON a.attrelid = c.oid\n  JOIN "
                           "pg_namespace n ON c.relnamespace = n.oid\n  WHERE n.nspname = $1 AND c.relname = "
                           "'embeddings'\n  AND a.attname = 'vec'",
                           layout_.schema()));
    if (PQntuples(r.get()) != 1)
      return std::unexpected(KelnoError::storage("query returned an unexpected number of rows"));
    const auto declared = whole(PQgetvalue(r.get(), 0, 0));
    // pgvector keeps the dimension itself in atttypmod. A column declared without one has -1
    // there, which `whole` turns into no value, so it is accepted.
    if (declared && *declared > 0 && *declared != dim)
      return std::unexpected(KelnoError::validation(
          "embeddings column holds vector(" + std::to_string(*declared) + ") but the embedder produces dim " +
          std::to_string(dim) +
          " \xE2\x80\x94 refusing to mix vector spaces (this is a hard error on the postgres backend)"));
    return {};
  });
}

// The ranges are checked before any SQL is sent. Rules between the parameters are left to the
// server: m = 16 with ef_construction = 20 passes here, but pgvector wants at least twice m and
// fails the build.
Result<void> PgDb::ensure_ann_index(std::uint32_t m, std::uint32_t ef_construction, std::uint32_t ef_search) {
  if (m < 2 || m > 100) return std::unexpected(KelnoError::validation("hnsw m must be 2..=100, got " + std::to_string(m)));
  if (ef_construction < 4 || ef_construction > 1000)
    return std::unexpected(
        KelnoError::validation("hnsw ef_construction must be 4..=1000, got " + std::to_string(ef_construction)));
  if (ef_search < 1 || ef_search > 1000)
    return std::unexpected(KelnoError::validation("hnsw ef_search must be 1..=1000, got " + std::to_string(ef_search)));
  const std::string schema = "\"" + layout_.schema() + "\"";
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY(auto r, send(c,
                           "SELECT count(*) FROM pg_attribute a\n  JOIN pg_class c ON a.attrelid = c.oid\n  JOIN "
                           "pg_namespace n ON c.relnamespace = n.oid\n  WHERE n.nspname = $1 AND c.relname = "
                           "'embeddings'\n  AND a.attname = 'vec' AND NOT a.attisdropped",
                           layout_.schema()));
    // Tested ahead of the build so that a missing column gives its own kind of error instead of a
    // general storage failure.
    if (PQntuples(r.get()) != 1 || std::string_view(PQgetvalue(r.get(), 0, 0)) == "0")
      return std::unexpected(KelnoError::no_approximate_index(
          "this memory has no embeddings yet \xE2\x80\x94 install an embedder and store at least one vector before "
          "building an index over them"));
    // An index already under this name keeps the m and ef_construction it was built with; other
    // values take effect only after drop_ann_index.
    auto built = send(c, "CREATE INDEX IF NOT EXISTS idx_embeddings_hnsw ON " + schema +
                             ".embeddings USING hnsw (vec vector_cosine_ops) WITH (m = " + std::to_string(m) +
                             ", ef_construction = " + std::to_string(ef_construction) + ")");
    if (!built)
      return std::unexpected(
          KelnoError::storage("cannot build the HNSW index over embeddings: " + own_text(built.error())));
    return {};
  }));
  // Set only once the index stands, so a failed call leaves the earlier search width in force.
  ef_search_ = ef_search;
  return {};
}

// Succeeds when there is no such index. It goes by name, whereas ann_index_name finds an HNSW
// index on the table under any name.
Result<void> PgDb::drop_ann_index() {
  return on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY_VOID(send(c, "DROP INDEX IF EXISTS \"" + layout_.schema() + "\".idx_embeddings_hnsw"));
    return {};
  });
}

Result<std::optional<std::string>> PgDb::ann_index_name() {
  std::optional<std::string> name;
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY(auto r, send(c,
                           "SELECT c.relname FROM pg_index i\n  JOIN pg_class c ON c.oid = i.indexrelid\n  JOIN "
                           "pg_class t ON t.oid = i.indrelid\n  JOIN pg_namespace n ON n.oid = t.relnamespace\n  JOIN "
                           "pg_am am ON am.oid = c.relam\n  WHERE n.nspname = $1 AND t.relname = 'embeddings'\n  AND "
                           "am.amname = 'hnsw'",
                           layout_.schema()));
    // With several HNSW indexes the first row is taken, and the query sets no order among them.
    if (PQntuples(r.get()) > 0) name = PQgetvalue(r.get(), 0, 0);
    return {};
  }));
  return name;
}

namespace {

// "0.8.0" and later: the releases whose index scans go on past ef_search
// candidates while a filter leaves the read short.
bool scans_iteratively(std::string_view version) {
  // The parts are compared as numbers, not text: "0.7.4" gives false, "0.10.0" true, and "1" true
  // without a minor part. An unreadable part gives false.
  const std::size_t dot = version.find('.');
  const auto major = whole(version.substr(0, dot));
  if (!major) return false;
  if (*major > 0) return true;
  if (dot == std::string_view::npos) return false;
  std::string_view rest = version.substr(dot + 1);
  const auto minor = whole(rest.substr(0, rest.find('.')));
  return minor && *minor >= 8;
}

}  // namespace

Result<bool> PgDb::ann_serves_reads() {
  // An exact scan is answered without asking the server, so iterative_scan_ is not filled on this
  // path.
  if (exact_vector_scan_) return false;
  bool indexed = false;
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY(auto r, send(c,
                           "SELECT EXISTS (SELECT 1 FROM pg_index i\n  JOIN pg_class c ON c.oid = i.indexrelid\n  JOIN "
                           "pg_class t ON t.oid = i.indrelid\n  JOIN pg_namespace n ON n.oid = t.relnamespace\n  JOIN "
                           "pg_am am ON am.oid = c.relam\n  WHERE n.nspname = $1 AND t.relname = 'embeddings'\n  AND "
                           "am.amname = 'hnsw'), (SELECT extversion FROM pg_extension WHERE extname = 'vector')",
                           layout_.schema()));
    if (PQntuples(r.get()) != 1) return std::unexpected(KelnoError::storage("query returned an unexpected number of rows"));
    indexed = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    // The version is null when the extension is not installed, and iterative_scan_ then stays as
    // it was.
    if (!iterative_scan_ && !PQgetisnull(r.get(), 0, 1)) iterative_scan_ = scans_iteratively(PQgetvalue(r.get(), 0, 1));
    return {};
  }));
  return indexed;
}

// Sends nothing to the server; the width is only kept in ef_search_.
Result<void> PgDb::set_ann_ef_search(std::uint32_t ef_search) {
  if (ef_search < 1 || ef_search > 1000)
    return std::unexpected(KelnoError::validation("hnsw ef_search must be 1..=1000, got " + std::to_string(ef_search)));
  ef_search_ = ef_search;
  return {};
}

// A width set on this object wins over the server's setting.
Result<std::optional<std::uint32_t>> PgDb::ann_ef_search() {
  if (ef_search_) return ef_search_;
  std::optional<std::uint32_t> out;
  KELNO_TRY_VOID(on_connection([&](PGconn* c) -> Result<void> {
    KELNO_TRY(auto r, send(c, "SELECT current_setting('hnsw.ef_search', true)"));
    if (PQntuples(r.get()) != 1) return std::unexpected(KelnoError::storage("query returned an unexpected number of rows"));
    // The `true` argument makes an unknown setting come back null instead of failing, as in a
    // session that has not loaded pgvector; the answer is then empty.
    if (PQgetisnull(r.get(), 0, 0)) return {};
    if (auto v = whole(PQgetvalue(r.get(), 0, 0)); v && *v <= UINT32_MAX) out = static_cast<std::uint32_t>(*v);
    return {};
  }));
  return out;
}

// Leaves the index in place: while this is on, ann_serves_reads answers false.
Result<void> PgDb::set_exact_vector_scan(bool on) {
  exact_vector_scan_ = on;
  return {};
}

}  // namespace kelno::store::pg
