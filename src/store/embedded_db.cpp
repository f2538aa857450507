#include "store/embedded_db.hpp"

#include <sqlite3.h>

#include <functional>
#include <string>

#include "store/page_vfs.hpp"
#include "store/vector_sql.hpp"

namespace kelno::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

bool only_whitespace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Resets a statement and drops its bindings when a run ends, however it
// ends, so a hot statement never keeps pointers into a finished call.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Parameters outlive the run (the caller's list is held until it returns),
// so they bind without copies.
int bind_all(sqlite3_stmt* stmt, const Params& params) {
  int k = 1;
  for (const SqlValue& v : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, k);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, k, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, k, *d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, k, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Bytes>(v);
      // An empty blob is still a blob, never NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt, k, 0)
                     : sqlite3_bind_blob64(stmt, k, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return rc;
    ++k;
  }
  return SQLITE_OK;
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return p == nullptr ? Bytes{} : Bytes(p, p + n);
    }
    default:
      return nullptr;
  }
}

}  // namespace

void EmbeddedDb::StmtDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

KelnoError EmbeddedDb::engine_error(int rc) const {
  std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (auto vfs = pagevfs::take_last_error()) text = *vfs + " (" + text + ")";
  return db_err(text);
}

Result<std::unique_ptr<EmbeddedDb>> EmbeddedDb::open(std::string_view path, const std::optional<SecretKey>& key,
                                                      EmbeddedOpenOptions options) {
  const std::string file(path);
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const char* vfs = nullptr;
  if (key) {
    vfs = pagevfs::name();
    if (vfs == nullptr) return std::unexpected(db_err("the page-cipher VFS could not be registered"));
    pagevfs::set_pending_key(*key, static_cast<std::uint8_t>(options.role));
  }
  (void)pagevfs::take_last_error();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, vfs);
  pagevfs::clear_pending_key();
  std::unique_ptr<EmbeddedDb> db(new EmbeddedDb(raw, options.read_only));
  if (rc != SQLITE_OK) return std::unexpected(db->engine_error(rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (int vrc = register_vector_functions(raw); vrc != SQLITE_OK) return std::unexpected(db->engine_error(vrc));

  auto pragma = [&](std::string_view sql) -> Result<void> {
    KELNO_TRY_VOID(db->query(sql, {}));
    return {};
  };
  KELNO_TRY_VOID(pragma("PRAGMA temp_store=MEMORY"));
  // Text search reads one table page per posting, scattered over the file;
  // a 64 MiB cache (grown only as pages are touched) keeps a warm working set
  // in memory instead of re-reading it from the OS on every query.
  KELNO_TRY_VOID(pragma("PRAGMA cache_size=-65536"));
  if (!options.read_only) {
    if (key) {
      // Both take effect only while the file is still empty; afterwards the
      // file's own header rules.
      int reserve = pagevfs::kReserve;
      sqlite3_file_control(raw, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    KELNO_TRY_VOID(pragma("PRAGMA page_size=" + std::to_string(kPageSize)));
    KELNO_TRY_VOID(pragma("PRAGMA journal_mode=DELETE"));
    // A commit in this journal mode ends when the journal file is deleted.
    // At FULL that deletion is not synced to the directory, so a power loss
    // right after COMMIT returned can bring the journal back and roll the
    // transaction back; EXTRA syncs the directory, so a returned commit is
    // durable.
    KELNO_TRY_VOID(pragma("PRAGMA synchronous=EXTRA"));
  }
  // Reading the schema proves the key (or that the file is a database) now,
  // rather than at the first statement of the store.
  KELNO_TRY_VOID(pragma("SELECT count(*) FROM sqlite_master"));
  return db;
}

EmbeddedDb::~EmbeddedDb() {
  hot_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;
  ~Prepared() {
    if (owned) sqlite3_finalize(stmt);
  }
};

Result<std::uint64_t> run_execute(sqlite3* db, sqlite3_stmt* stmt, const Params& params,
                                  const std::function<KelnoError(int)>& err) {
  ResetGuard guard{stmt};
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK) return std::unexpected(err(rc));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(err(rc));
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

Result<std::vector<Row>> run_query(sqlite3_stmt* stmt, const Params& params,
                                   const std::function<KelnoError(int)>& err) {
  ResetGuard guard{stmt};
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK) return std::unexpected(err(rc));
  const int columns = sqlite3_column_count(stmt);
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(err(rc));
    Row row;
    row.values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.values.push_back(column_value(stmt, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

namespace {
Result<sqlite3_stmt*> prepare(sqlite3* db, std::string_view sql, unsigned flags,
                              const std::function<KelnoError(int)>& err) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(err(rc));
  }
  if (stmt == nullptr) return std::unexpected(db_err("empty SQL statement"));
  if (tail != nullptr && !only_whitespace(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_err("one call runs exactly one SQL statement"));
  }
  return stmt;
}
}  // namespace

Result<sqlite3_stmt*> EmbeddedDb::hot(std::string_view sql) {
  if (auto it = hot_.find(sql); it != hot_.end()) return it->second.get();
  KELNO_TRY(sqlite3_stmt * stmt,
            prepare(db_, sql, SQLITE_PREPARE_PERSISTENT, [this](int rc) { return engine_error(rc); }));
  hot_[sql].reset(stmt);
  return stmt;
}

Result<std::uint64_t> EmbeddedDb::execute(std::string_view sql, Params params) {
  auto err = [this](int rc) { return engine_error(rc); };
  KELNO_TRY(sqlite3_stmt * stmt, prepare(db_, sql, 0, err));
  Prepared owned{stmt, true};
  return run_execute(db_, stmt, params, err);
}

Result<std::vector<Row>> EmbeddedDb::query(std::string_view sql, Params params) {
  auto err = [this](int rc) { return engine_error(rc); };
  KELNO_TRY(sqlite3_stmt * stmt, prepare(db_, sql, 0, err));
  Prepared owned{stmt, true};
  return run_query(stmt, params, err);
}

Result<std::uint64_t> EmbeddedDb::execute_hot(std::string_view sql, Params params) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  return run_execute(db_, stmt, params, [this](int rc) { return engine_error(rc); });
}

Result<std::vector<Row>> EmbeddedDb::query_hot(std::string_view sql, Params params) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  return run_query(stmt, params, [this](int rc) { return engine_error(rc); });
}

Result<void> EmbeddedDb::begin() {
  KELNO_TRY_VOID(execute_hot("BEGIN", {}));
  return {};
}

Result<void> EmbeddedDb::commit() {
  auto r = execute_hot("COMMIT", {});
  if (!r) {
    // The engine keeps the transaction open after a failed COMMIT (a busy
    // lock, a full disk); end it so the next begin does not fail too.
    if (sqlite3_get_autocommit(db_) == 0) (void)execute_hot("ROLLBACK", {});
    return std::unexpected(std::move(r).error());
  }
  return {};
}

Result<void> EmbeddedDb::rollback() {
  KELNO_TRY_VOID(execute_hot("ROLLBACK", {}));
  return {};
}

Result<void> EmbeddedDb::ensure_ann_index(std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(KelnoError::no_approximate_index(
      "the embedded engine stores vectors as BLOBs and scans them exactly; scope the query by "
      "namespace or subject instead, or use the postgres backend"));
}

Result<void> EmbeddedDb::set_ann_ef_search(std::uint32_t) {
  return std::unexpected(KelnoError::no_approximate_index("no ANN index on this backend to tune"));
}

Result<std::uint64_t> EmbeddedDb::scrub_term(std::int64_t id, std::string_view replacement) {
  return execute(
      "UPDATE terms SET term = ?2 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM triples WHERE s=?1 OR "
      "p=?1 OR o=?1) AND NOT EXISTS (SELECT 1 FROM thread_idx WHERE session=?1) AND NOT EXISTS "
      "(SELECT 1 FROM run_idx WHERE run=?1) AND NOT EXISTS (SELECT 1 FROM grains WHERE ns=?1) AND "
      "term NOT LIKE ?3",
      {pi(id), pt(replacement), pt("\x01" "erased:%")});
}

}  // namespace kelno::store
