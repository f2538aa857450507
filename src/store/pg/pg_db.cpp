#include "store/pg/pg_db.hpp"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "store/pg/binds.hpp"
#include "store/pg/dialect.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

using core::ErrorKind;

namespace {

bool is_storage(const KelnoError& e) { return e.kind() == ErrorKind::Storage; }
bool is_stale(const KelnoError& e) { return is_storage(e) && e.payload().starts_with("postgres error 26000"); }

// The server is asked to forget every statement the cache forgets, so that
// a long-lived session does not keep hundreds of unused plans.
void clear_statements(PooledConn& conn) {
  conn.statements.clear();
  if (conn.closed()) return;
  ResultPtr r(PQexec(conn.client.get(), "DEALLOCATE ALL"));
}

// Sends Parse and Describe in one pipeline and returns their two results.
// A failed Parse makes the server skip the Describe; its result then
// carries the Parse failure's text.
Result<std::pair<ResultPtr, ResultPtr>> prepare_and_describe(PGconn* c, const std::string& name,
                                                             const std::string& text) {
  if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
  const bool sent = PQsendPrepare(c, name.c_str(), text.c_str(), 0, nullptr) == 1 &&
                    PQsendDescribePrepared(c, name.c_str()) == 1 && PQpipelineSync(c) == 1;
  std::vector<ResultPtr> results;
  if (sent) {
    while (true) {
      PGresult* r = PQgetResult(c);
      if (r == nullptr) {
        if (PQstatus(c) == CONNECTION_BAD) break;
        continue;
      }
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      results.emplace_back(r);
    }
  }
  auto error = pg_err(results.empty() ? nullptr : results.front().get(), c);
  PQexitPipelineMode(c);
  if (!sent || results.empty()) return std::unexpected(std::move(error));
  if (results.size() < 2 || PQresultStatus(results[0].get()) != PGRES_COMMAND_OK) {
    ResultPtr first = std::move(results[0]);
    return std::pair{std::move(first), ResultPtr()};
  }
  return std::pair{std::move(results[0]), std::move(results[1])};
}

// A statement prepared on `conn` with the parameter types the server
// inferred. A hot statement is prepared once per connection under a name;
// any other is prepared unnamed for this one call.
Result<PreparedStatement> prepare(PooledConn& conn, const std::string& text, bool hot) {
  if (hot) {
    if (auto it = conn.statements.find(text); it != conn.statements.end()) return it->second;
  }
  // A full cache is emptied before the next statement is added.
  if (hot && conn.statements.size() >= PooledConn::kMaxStatements) clear_statements(conn);
  PGconn* c = conn.client.get();
  PreparedStatement stmt;
  if (hot) stmt.name = "kelno_" + std::to_string(conn.next_statement++);
  // Parse and describe travel together: one round trip.
  KELNO_TRY(auto results, prepare_and_describe(c, stmt.name, text));
  const PGresult* prepared = results.first.get();
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK && !hot) return std::unexpected(pg_err(prepared, c));
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
    return std::unexpected(KelnoError::storage("prepare failed: " + pg_err(prepared, c).to_string() +
                                               " \xE2\x80\x94 translated SQL: " + text));
  const PGresult* described = results.second.get();
  if (PQresultStatus(described) != PGRES_COMMAND_OK) return std::unexpected(pg_err(described, c));
  const int n = PQnparams(described);
  for (int i = 0; i < n; ++i) stmt.param_types.push_back(PQparamtype(described, i));
  if (hot) conn.statements.emplace(text, stmt);
  return stmt;
}

std::uint64_t changed_rows(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

// How long a caller keeps reading the socket without sleeping before it
// waits in poll. A short statement's answer over loopback comes back in
// tens of microseconds, while waking a thread asleep in poll can take as
// long again (much longer on virtual machines); this bound keeps the CPU a
// slow statement burns in the wait small against the statement itself.
constexpr std::chrono::microseconds kSpinWait{100};

// Whether this process may run on more than one CPU: on a single one, a
// thread that keeps reading would only hold off a server on the same CPU.
bool may_spin() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

// The answer of what was just sent, as PQexec gives it: the first failed
// result if one failed, else the last one; null when nothing was sent. The
// socket is read without sleeping for up to kSpinWait first.
ResultPtr await_result(PGconn* c, bool sent) {
  if (!sent) return nullptr;
  if (may_spin()) {
    const auto until = std::chrono::steady_clock::now() + kSpinWait;
    while (PQisBusy(c) != 0 && PQconsumeInput(c) == 1 && std::chrono::steady_clock::now() < until) {
    }
  }
  ResultPtr kept;
  bool kept_failed = false;
  while (PGresult* r = PQgetResult(c)) {
    ResultPtr next(r);
    const auto status = PQresultStatus(r);
    if (!kept_failed) {
      kept = std::move(next);
      kept_failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    }
    // A statement that entered COPY has no further result until its data
    // is sent (no caller of this sends one).
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
  }
  return kept;
}

ResultPtr exec_simple(PGconn* c, const std::string& sql) {
  return await_result(c, PQsendQuery(c, sql.c_str()) == 1);
}

Result<void> simple_batch(PooledConn& conn, const std::string& sql) {
  PGconn* c = conn.client.get();
  ResultPtr r(exec_simple(c, sql));
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  // PQexec keeps only the last result; a failure of an earlier statement
  // ends the batch and is that last result, so success above is success of
  // every statement.
  return {};
}

// Sends what the client holds for the server, reading the server's answers
// into the client's buffer meanwhile, so that neither side waits on the
// other with both socket buffers full.
bool flush_reading(PGconn* c) {
  while (true) {
    const int left = PQflush(c);
    if (left == 0) return true;
    if (left < 0) return false;
    pollfd p{PQsocket(c), POLLIN | POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if ((p.revents & POLLIN) != 0 && PQconsumeInput(c) == 0) return false;
  }
}

// Sends the prepared statements as one pipeline ended by one sync and reads
// every answer. The first failure is returned; the server skips what
// follows it up to the sync.
Result<void> run_pipeline(PGconn* c, const std::vector<const PreparedStatement*>& stmts,
                          const std::vector<EncodedParams>& encoded) {
  if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
  bool sent = PQsetnonblocking(c, 1) == 0;
  for (std::size_t i = 0; sent && i < stmts.size(); ++i) {
    const EncodedParams& e = encoded[i];
    sent = PQsendQueryPrepared(c, stmts[i]->name.c_str(), static_cast<int>(e.values.size()), e.values.data(),
                               e.lengths.data(), e.formats.data(), 1) == 1 &&
           flush_reading(c);
  }
  sent = sent && PQpipelineSync(c) == 1 && flush_reading(c);
  PQsetnonblocking(c, 0);
  std::optional<KelnoError> failed;
  if (sent) {
    while (true) {
      PGresult* r = PQgetResult(c);
      if (r == nullptr) {
        if (PQstatus(c) == CONNECTION_BAD) break;
        continue;
      }
      const ResultPtr owned(r);
      const auto status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED && !failed)
        failed = pg_err(r, c);
    }
  }
  if (!sent || PQstatus(c) == CONNECTION_BAD) failed = pg_err(nullptr, c);
  PQexitPipelineMode(c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// The table and columns of a plain multi-row insert, one whose rows hold
// bare placeholders only ("INSERT INTO t(a,b) VALUES (?1,?2),(?3,?4)"): its
// rows can go through COPY as they are. OR ROLLBACK changes nothing here: a
// failing row ends the transaction on this server either way.
struct CopyTarget {
  std::string table;
  std::string columns;
  std::size_t width = 0;
};

std::optional<CopyTarget> copy_target(std::string_view sql) {
  constexpr std::string_view kValues = ") VALUES (";
  std::size_t head = 0;
  for (std::string_view h : {"INSERT INTO ", "INSERT OR ROLLBACK INTO "})
    if (sql.starts_with(h)) head = h.size();
  if (head == 0) return std::nullopt;
  const std::size_t open = sql.find('(', head);
  const std::size_t values = sql.find(kValues, head);
  if (open == std::string_view::npos || values == std::string_view::npos || open > values) return std::nullopt;
  CopyTarget t;
  t.table = std::string(sql.substr(head, open - head));
  t.columns = std::string(sql.substr(open + 1, values - open - 1));
  const std::string_view rows = sql.substr(values + kValues.size() - 1);
  if (rows.find_first_not_of("(?0123456789,)") != std::string_view::npos) return std::nullopt;
  if (t.table.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) return std::nullopt;
  if (t.columns.find_first_not_of("abcdefghijklmnopqrstuvwxyz_,") != std::string::npos) return std::nullopt;
  const std::string_view first = rows.substr(0, rows.find(')'));
  t.width = static_cast<std::size_t>(std::count(first.begin(), first.end(), '?'));
  if (t.width == 0 || t.width != static_cast<std::size_t>(std::count(t.columns.begin(), t.columns.end(), ',')) + 1)
    return std::nullopt;
  return t;
}

void put_be(std::string& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Appends the rows of one encoded statement in COPY's binary row format,
// whose fields are the same bytes as binary parameters.
void append_copy_rows(std::string& out, const Params& params, const EncodedParams& encoded, std::size_t width) {
  for (std::size_t at = 0; at + width <= params.size(); at += width) {
    put_be(out, static_cast<std::uint32_t>(width), 2);
    for (std::size_t i = at; i < at + width; ++i) {
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        put_be(out, 0xFFFFFFFFu, 4);
        continue;
      }
      const std::string& field = encoded.storage[i];
      put_be(out, static_cast<std::uint32_t>(field.size()), 4);
      out += field;
    }
  }
}

// Runs one COPY FROM STDIN of binary `data` (header and trailer added here).
Result<void> run_copy(PGconn* c, const std::string& command, const std::string& data) {
  ResultPtr started(PQexec(c, command.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  std::string head(kSignature, sizeof kSignature - 1);
  head.push_back('\0');
  put_be(head, 0, 4);
  put_be(head, 0, 4);
  std::string tail;
  put_be(tail, 0xFFFFu, 2);
  constexpr std::size_t kChunk = 1 << 18;
  bool sent = PQputCopyData(c, head.data(), static_cast<int>(head.size())) == 1;
  for (std::size_t at = 0; sent && at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    sent = PQputCopyData(c, data.data() + at, static_cast<int>(n)) == 1;
  }
  sent = sent && PQputCopyData(c, tail.data(), static_cast<int>(tail.size())) == 1;
  if (PQputCopyEnd(c, sent ? nullptr : "the client could not send the rows") != 1) return std::unexpected(pg_err(nullptr, c));
  std::optional<KelnoError> failed;
  while (PGresult* r = PQgetResult(c)) {
    const ResultPtr owned(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) failed = pg_err(r, c);
  }
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

PgDb::~PgDb() {
  if (txn_) (void)end_txn("ROLLBACK");
}

bool PgDb::is_connection_dead(const KelnoError& e) {
  if (!is_storage(e)) return false;
  const std::string& m = e.payload();
  for (std::string_view needle : {"57P01", "57P02", "57P03", "postgres error 08", "connection closed",
                                  "connection unexpectedly closed", "server closed the connection unexpectedly",
                                  "no connection to the server"})
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

bool PgDb::is_lost_bootstrap_race(const KelnoError& e) {
  if (!is_storage(e)) return false;
  const std::string& m = e.payload();
  return m.find("postgres error 23505") != std::string::npos || m.find("postgres error 42P06") != std::string::npos ||
         m.find("postgres error 42710") != std::string::npos;
}

KelnoError PgDb::explain_stale(KelnoError e) {
  if (!is_stale(e)) return e;
  return KelnoError::storage(
      e.payload() +
      " \xE2\x80\x94 a prepared statement was unknown to this backend mid-transaction, which is what a "
      "transaction-mode pooler that does not track prepared statements does; use PgBouncer 1.21+ with "
      "max_prepared_statements > 0 (or another pooler that tracks them), or session mode");
}

Result<std::string> PgDb::translated(std::string_view sql, bool use_cache) {
  if (use_cache) {
    if (auto it = translated_cache_.find(std::string(sql)); it != translated_cache_.end()) return it->second;
  }
  KELNO_TRY(auto text, translate(sql, layout_));
  if (use_cache) translated_cache_.insert_or_assign(std::string(sql), text);
  return text;
}

Result<void> PgDb::align_session(Checkout& checkout) {
  if (txn_) return {};
  PooledConn& conn = checkout.conn();
  std::string sql;
  if (conn.session_ef_search != ef_search_) {
    if (ef_search_) sql += "SET hnsw.ef_search = " + std::to_string(*ef_search_) + "; ";
    else sql += "RESET hnsw.ef_search; ";
  }
  if (conn.session_exact_scan != exact_vector_scan_) {
    sql += exact_vector_scan_ ? "SET enable_indexscan = off; SET enable_bitmapscan = off; "
                              : "RESET enable_indexscan; RESET enable_bitmapscan; ";
  }
  if (sql.empty()) return {};
  KELNO_TRY_VOID(simple_batch(conn, sql));
  conn.session_ef_search = ef_search_;
  conn.session_exact_scan = exact_vector_scan_;
  return {};
}

Result<std::uint64_t> PgDb::attempt(std::string_view sql, const Params& params, bool hot, std::vector<Row>* rows) {
  KELNO_TRY(auto text, translated(sql, hot));
  std::optional<Checkout> own;
  Checkout* use = nullptr;
  if (txn_) {
    use = &*txn_;
  } else {
    KELNO_TRY(auto c, PgPool::checkout(pool_));
    own.emplace(std::move(c));
    use = &*own;
  }
  auto run = [&]() -> Result<std::uint64_t> {
    KELNO_TRY_VOID(align_session(*use));
    PooledConn& conn = use->conn();
    KELNO_TRY(auto stmt, prepare(conn, text, hot));
    KELNO_TRY(auto encoded, encode_params(params, stmt.param_types));
    PGconn* c = conn.client.get();
    ResultPtr r(await_result(c, PQsendQueryPrepared(c, stmt.name.c_str(), static_cast<int>(params.size()),
                                                    encoded.values.data(), encoded.lengths.data(),
                                                    encoded.formats.data(), 1) == 1));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      auto error = pg_err(r.get(), c);
      if (is_stale(error)) clear_statements(conn);
      return std::unexpected(std::move(error));
    }
    if (rows != nullptr) {
      KELNO_TRY(*rows, decode_rows(r.get()));
      return rows->size();
    }
    return changed_rows(r.get());
  };
  auto outcome = run();
  if (!outcome && (use->conn().closed() || is_connection_dead(outcome.error()))) use->mark_broken();
  return outcome;
}

Result<std::uint64_t> PgDb::run_execute(std::string_view sql, Params params, bool hot) {
  auto first = attempt(sql, params, hot, nullptr);
  if (first) return first;
  if (hot && !txn_ && is_stale(first.error())) return attempt(sql, params, hot, nullptr);
  return std::unexpected(explain_stale(std::move(first).error()));
}

Result<std::vector<Row>> PgDb::run_query(std::string_view sql, Params params, bool hot) {
  std::vector<Row> rows;
  auto first = attempt(sql, params, hot, &rows);
  if (first) return rows;
  if (!txn_ && ((hot && is_stale(first.error())) || is_connection_dead(first.error()))) {
    rows.clear();
    KELNO_TRY_VOID(attempt(sql, params, hot, &rows));
    return rows;
  }
  return std::unexpected(explain_stale(std::move(first).error()));
}

Result<std::uint64_t> PgDb::execute(std::string_view sql, Params params) {
  return run_execute(sql, std::move(params), false);
}
Result<std::vector<Row>> PgDb::query(std::string_view sql, Params params) {
  return run_query(sql, std::move(params), false);
}
Result<std::uint64_t> PgDb::execute_hot(std::string_view sql, Params params) {
  return run_execute(sql, std::move(params), true);
}
Result<std::vector<Row>> PgDb::query_hot(std::string_view sql, Params params) {
  return run_query(sql, std::move(params), true);
}

Result<void> PgDb::execute_hot_all(std::span<HotStatement> statements) {
  // Outside a transaction each statement commits on its own, and a
  // pipeline would make them one; a single statement gains nothing.
  if (!txn_ || statements.size() < 2) return Db::execute_hot_all(statements);
  std::vector<std::string> texts;
  texts.reserve(statements.size());
  std::unordered_set<std::string_view> distinct;
  for (const HotStatement& s : statements) {
    KELNO_TRY(auto text, translated(s.sql, true));
    texts.push_back(std::move(text));
    distinct.insert(s.sql);
  }
  PooledConn& conn = txn_->conn();
  if (distinct.size() > PooledConn::kMaxStatements) return Db::execute_hot_all(statements);
  // Made room for all at once: emptying the cache midway would forget
  // statements prepared for this very pipeline.
  if (conn.statements.size() + distinct.size() > PooledConn::kMaxStatements) clear_statements(conn);
  auto run = [&]() -> Result<void> {
    std::vector<const PreparedStatement*> stmts;
    stmts.reserve(statements.size());
    for (const std::string& text : texts) {
      KELNO_TRY_VOID(prepare(conn, text, true));
      stmts.push_back(&conn.statements.at(text));
    }
    std::vector<EncodedParams> encoded;
    encoded.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      KELNO_TRY(auto e, encode_params(statements[i].params, stmts[i]->param_types));
      encoded.push_back(std::move(e));
    }
    // Runs of plain inserts into one table go through COPY, which the
    // server takes in far less time per row; everything between them is
    // pipelined. Order is kept throughout.
    PGconn* c = conn.client.get();
    std::vector<const PreparedStatement*> piped;
    std::vector<EncodedParams> piped_params;
    auto flush_pipeline = [&]() -> Result<void> {
      if (piped.empty()) return {};
      auto done = run_pipeline(c, piped, piped_params);
      piped.clear();
      piped_params.clear();
      return done;
    };
    for (std::size_t i = 0; i < statements.size();) {
      auto target = copy_target(statements[i].sql);
      std::size_t end = i + 1;
      if (target) {
        while (end < statements.size() && copy_target(statements[end].sql).has_value() &&
               statements[end].sql.substr(0, statements[end].sql.find(')')) ==
                   statements[i].sql.substr(0, statements[i].sql.find(')')))
          ++end;
      }
      if (!target || end - i < 2) {
        for (std::size_t j = i; j < end; ++j) {
          piped.push_back(stmts[j]);
          piped_params.push_back(std::move(encoded[j]));
        }
        i = end;
        continue;
      }
      KELNO_TRY_VOID(flush_pipeline());
      std::string data;
      for (std::size_t j = i; j < end; ++j) append_copy_rows(data, statements[j].params, encoded[j], target->width);
      const std::string command = "COPY \"" + layout_.schema_for(target->table) + "\"." + target->table + "(" +
                                  target->columns + ") FROM STDIN (FORMAT binary)";
      KELNO_TRY_VOID(run_copy(c, command, data));
      i = end;
    }
    return flush_pipeline();
  };
  auto done = run();
  if (!done) {
    if (is_stale(done.error())) clear_statements(conn);
    if (conn.closed() || is_connection_dead(done.error())) txn_->mark_broken();
    return std::unexpected(explain_stale(std::move(done).error()));
  }
  return {};
}

Result<void> PgDb::begin() {
  if (txn_) return {};
  KELNO_TRY(auto checkout, PgPool::checkout(pool_));
  PooledConn& conn = checkout.conn();
  std::string sql = "BEGIN";
  if (!ef_search_ && conn.session_ef_search) sql += "; SET LOCAL hnsw.ef_search TO DEFAULT";
  if (ef_search_ && conn.session_ef_search != ef_search_)
    sql += "; SET LOCAL hnsw.ef_search = " + std::to_string(*ef_search_);
  if (exact_vector_scan_ && !conn.session_exact_scan)
    sql += "; SET LOCAL enable_indexscan = off; SET LOCAL enable_bitmapscan = off";
  if (!exact_vector_scan_ && conn.session_exact_scan)
    sql += "; SET LOCAL enable_indexscan TO DEFAULT; SET LOCAL enable_bitmapscan TO DEFAULT";
  if (auto done = simple_batch(conn, sql); !done) {
    if (conn.closed() || is_connection_dead(done.error())) checkout.mark_broken();
    return done;
  }
  txn_.emplace(std::move(checkout));
  return {};
}

Result<void> PgDb::end_txn(const char* word) {
  if (!txn_) return {};
  Checkout checkout = std::move(*txn_);
  txn_.reset();
  auto done = simple_batch(checkout.conn(), word);
  if (!done && (checkout.conn().closed() || is_connection_dead(done.error()))) checkout.mark_broken();
  return done;
}

Result<void> PgDb::commit() { return end_txn("COMMIT"); }
Result<void> PgDb::rollback() { return end_txn("ROLLBACK"); }

Result<void> PgDb::batch(std::string_view sql) {
  const std::string text(sql);
  if (txn_) return simple_batch(txn_->conn(), text);
  KELNO_TRY(auto checkout, PgPool::checkout(pool_));
  auto done = simple_batch(checkout.conn(), text);
  if (!done && (checkout.conn().closed() || is_connection_dead(done.error()))) checkout.mark_broken();
  return done;
}

}  // namespace kelno::store::pg
