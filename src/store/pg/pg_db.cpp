#include "store/pg/pg_db.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "store/named_ids.hpp"
#include "store/pg/binds.hpp"
#include "store/pg/bulk_write.hpp"
#include "store/pg/dialect.hpp"
#include "store/pg/job_merge.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/prepared.hpp"
#include "store/pg/query_then_generation.hpp"

namespace kelno::store::pg {

using core::ErrorKind;

namespace {

bool is_storage(const KelnoError& e) { return e.kind() == ErrorKind::Storage; }
bool is_stale(const KelnoError& e) { return is_storage(e) && e.payload().starts_with("postgres error 26000"); }

std::uint64_t changed_rows(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

// The answer of what was just sent, as PQexec gives it: the first failed
// result if one failed, else the last one; null when nothing was sent. The
// socket is read without sleeping for up to kSpinWait first.
ResultPtr await_result(PGconn* c, bool sent) {
  if (!sent) return nullptr;
  await_briefly(c);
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

}  // namespace

PgDb::~PgDb() {
  if (txn_) (void)end_txn(TxnEnd::Rollback);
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
  // Strict order: the rows of a filtered read come back nearest first.
  const bool iterative = iterative_scan_.value_or(false);
  if (iterative && !conn.session_iterative_scan) sql += "SET hnsw.iterative_scan = strict_order; ";
  if (sql.empty()) return {};
  KELNO_TRY_VOID(simple_batch(conn, sql));
  conn.session_ef_search = ef_search_;
  conn.session_exact_scan = exact_vector_scan_;
  conn.session_iterative_scan = conn.session_iterative_scan || iterative;
  return {};
}

Result<Checkout*> PgDb::statement_connection(std::optional<Checkout>& own) {
  // Whatever this statement reads may be newer than the generation read so far.
  generation_after_last_.reset();
  if (txn_) {
    KELNO_TRY_VOID(settle_writes());
    return &*txn_;
  }
  if (apart_) return &*apart_;
  KELNO_TRY(auto c, PgPool::checkout(pool_));
  own.emplace(std::move(c));
  return &*own;
}

Result<std::uint64_t> PgDb::attempt(std::string_view sql, const Params& params, bool hot, std::vector<Row>* rows) {
  KELNO_TRY(auto text, translated(sql, hot));
  std::optional<Checkout> own;
  KELNO_TRY(Checkout * use, statement_connection(own));
  const bool carries = rows != nullptr && carries_generation();
  auto run = [&]() -> Result<std::uint64_t> {
    KELNO_TRY_VOID(align_session(*use));
    PooledConn& conn = use->conn();
    std::optional<PreparedStatement> generation;
    std::optional<StatementPin> pin;
    if (carries) {
      KELNO_TRY(auto generation_text, translated(kRetiredGeneration, true));
      KELNO_TRY(generation, prepare(conn, generation_text, true));
      // Preparing the statement must not empty the cache under the other.
      pin.emplace(conn);
    }
    KELNO_TRY(auto stmt, prepare(conn, text, hot));
    KELNO_TRY(auto encoded, encode_params(params, stmt.param_types));
    PGconn* c = conn.client.get();
    ResultPtr r;
    std::optional<std::int64_t> generation_read;
    if (generation) {
      KELNO_TRY(auto answer, query_then_generation(c, stmt, encoded, *generation));
      r = std::move(answer.rows);
      generation_read = answer.generation;
    } else {
      r = await_result(c, PQsendQueryPrepared(c, stmt.name.c_str(), static_cast<int>(params.size()),
                                              encoded.values.data(), encoded.lengths.data(), encoded.formats.data(),
                                              1) == 1);
    }
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      auto error = pg_err(r.get(), c);
      if (is_stale(error)) clear_statements(conn);
      return std::unexpected(std::move(error));
    }
    if (rows != nullptr) {
      KELNO_TRY(*rows, decode_rows(r.get()));
      generation_after_last_ = generation_read;
      return rows->size();
    }
    return changed_rows(r.get());
  };
  auto outcome = run();
  PooledConn& conn = use->conn();
  const bool stuck = PQpipelineStatus(conn.client.get()) != PQ_PIPELINE_OFF;
  if (!outcome && (stuck || conn.closed() || is_connection_dead(outcome.error()))) use->mark_broken();
  return outcome;
}

bool PgDb::carries_generation() const {
  if (!carries_generation_ || txn_ || apart_ || !named_ids_) return false;
  // Until the read has been handed an id there is nothing to check.
  const NamedIds* named = named_ids_();
  return named != nullptr && named->collecting() && (!named->terms().empty() || !named->tokens().empty());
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
  std::unordered_set<std::string_view> distinct;
  for (const HotStatement& s : statements) distinct.insert(s.sql);
  if (distinct.size() > PooledConn::kMaxStatements) {
    KELNO_TRY_VOID(settle_writes());
    return Db::execute_hot_all(statements);
  }
  std::vector<BulkStatement> job;
  job.reserve(statements.size());
  std::string_view previous;
  for (HotStatement& s : statements) {
    // A large write is mostly runs of one statement text (the same
    // constant each time), whose translation and forms are the ones just
    // found.
    if (!job.empty() && s.sql.data() == previous.data() && s.sql.size() == previous.size()) {
      const BulkStatement& last = job.back();
      job.push_back({last.text, last.copy, last.deletes, std::move(s.params), last.table});
      continue;
    }
    KELNO_TRY(auto text, translated(s.sql, true));
    job.push_back({std::move(text), copy_target(s.sql), key_delete(s.sql), std::move(s.params), sole_table(s.sql)});
    previous = s.sql;
  }
  // The answers come later: a failure is returned by the transaction's
  // next statement, or by its commit, which then rolls back instead.
  if (auto queued = writer_.submit(txn_->conn(), layout_, std::move(job)); !queued)
    return after_write_failure(std::move(queued).error());
  return {};
}

// Inside a transaction only: its end finishes the stream.
void PgDb::begin_row_stream() {
  if (txn_) writer_.stream_jobs();
}

void PgDb::end_row_stream() {
  if (txn_) writer_.end_stream();
}

Result<void> PgDb::settle_writes() {
  if (!txn_) return {};
  if (auto done = writer_.settle(); !done) return after_write_failure(std::move(done).error());
  return {};
}

Result<void> PgDb::after_write_failure(KelnoError error) {
  PooledConn& conn = txn_->conn();
  if (is_stale(error)) clear_statements(conn);
  if (conn.closed() || is_connection_dead(error)) txn_->mark_broken();
  return std::unexpected(explain_stale(std::move(error)));
}

Result<void> PgDb::begin() {
  if (txn_) return {};
  KELNO_TRY(auto checkout, PgPool::checkout(pool_));
  return begin_on(std::move(checkout));
}

Result<void> PgDb::begin_apart() {
  if (txn_) return {};
  KELNO_TRY(auto two, PgPool::checkout_two(pool_));
  KELNO_TRY_VOID(begin_on(std::move(two.first)));
  apart_.emplace(std::move(two.second));
  return {};
}

bool PgDb::begin_snapshot() {
  if (txn_) return false;
  auto checkout = PgPool::checkout(pool_);
  if (!checkout || !begin_on(std::move(*checkout), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY")) return false;
  snapshot_ = true;
  return true;
}

void PgDb::end_read() {
  if (snapshot_) (void)end_txn(TxnEnd::Rollback);
}

Result<void> PgDb::begin_on(Checkout checkout, std::string_view begin) {
  generation_after_last_.reset();
  PooledConn& conn = checkout.conn();
  std::string sql(begin);
  if (!ef_search_ && conn.session_ef_search) sql += "; SET LOCAL hnsw.ef_search TO DEFAULT";
  if (ef_search_ && conn.session_ef_search != ef_search_)
    sql += "; SET LOCAL hnsw.ef_search = " + std::to_string(*ef_search_);
  if (exact_vector_scan_ && !conn.session_exact_scan)
    sql += "; SET LOCAL enable_indexscan = off; SET LOCAL enable_bitmapscan = off";
  if (!exact_vector_scan_ && conn.session_exact_scan)
    sql += "; SET LOCAL enable_indexscan TO DEFAULT; SET LOCAL enable_bitmapscan TO DEFAULT";
  if (iterative_scan_.value_or(false) && !conn.session_iterative_scan) sql += "; SET LOCAL hnsw.iterative_scan = strict_order";
  if (auto done = simple_batch(conn, sql); !done) {
    if (conn.closed() || is_connection_dead(done.error())) checkout.mark_broken();
    return done;
  }
  txn_.emplace(std::move(checkout));
  return {};
}

Result<void> PgDb::end_txn(TxnEnd end) {
  if (!txn_) return {};
  snapshot_ = false;
  const bool commits = end == TxnEnd::Commit;
  // A COMMIT behind writes still being sent goes with the last of them,
  // saving the round trip between their answers and the COMMIT: the
  // counter locks a shared-schema batch holds end that much sooner.
  bool committed = false;
  Result<void> pending;
  if (commits) {
    auto sent = writer_.commit();
    if (sent) committed = *sent;
    if (!sent) pending = after_write_failure(std::move(sent).error());
  } else {
    writer_.drop_held();
    pending = settle_writes();
  }
  // A write whose answer was still to come failed: the transaction is
  // over on the server, and a COMMIT there would only report ROLLBACK.
  const char* word = commits && pending ? "COMMIT" : "ROLLBACK";
  Checkout checkout = std::move(*txn_);
  txn_.reset();
  apart_.reset();
  entity_draft_.reset();
  if (committed) return {};
  // A COMMIT that failed on the server has ended the transaction already.
  if (!pending && PQtransactionStatus(checkout.conn().client.get()) == PQTRANS_IDLE) return pending;
  auto done = simple_batch(checkout.conn(), word);
  if (!done && (checkout.conn().closed() || is_connection_dead(done.error()))) checkout.mark_broken();
  if (!pending) return pending;
  return done;
}

Result<void> PgDb::commit() { return end_txn(TxnEnd::Commit); }
Result<void> PgDb::rollback() { return end_txn(TxnEnd::Rollback); }

Result<void> PgDb::read_through_indexes() {
  if (!txn_) return {};
  return batch("SET LOCAL enable_seqscan = off");
}

Result<void> PgDb::batch(std::string_view sql) {
  generation_after_last_.reset();
  const std::string text(sql);
  if (txn_) {
    KELNO_TRY_VOID(settle_writes());
    return simple_batch(txn_->conn(), text);
  }
  KELNO_TRY(auto checkout, PgPool::checkout(pool_));
  auto done = simple_batch(checkout.conn(), text);
  if (!done && (checkout.conn().closed() || is_connection_dead(done.error()))) checkout.mark_broken();
  return done;
}

// Hot queries sent as one pipeline: the server runs them one after another
// without waiting for the client to read each answer, so a batch of
// look-ups or dictionary inserts costs one round trip instead of one each.
// Each query is ended by its own sync, so that outside a transaction each
// commits (or fails) on its own, exactly as the same queries sent one by
// one would.

namespace {

// The answer of one query of the pipeline: its rows or its error.
Result<std::vector<Row>> answer_of(PGconn* c, std::vector<ResultPtr>& results) {
  for (const ResultPtr& r : results) {
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(pg_err(r.get(), c));
  }
  for (const ResultPtr& r : results) {
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) return decode_rows(r.get());
  }
  return std::vector<Row>{};
}

}  // namespace

Result<std::vector<Result<std::vector<Row>>>> PgDb::piped(std::span<const HotStatement> queries) {
  std::vector<std::string> texts;
  texts.reserve(queries.size());
  for (const HotStatement& q : queries) {
    KELNO_TRY(auto text, translated(q.sql, true));
    texts.push_back(std::move(text));
  }
  std::optional<Checkout> own;
  KELNO_TRY(Checkout * use, statement_connection(own));
  auto run = [&]() -> Result<std::vector<Result<std::vector<Row>>>> {
    KELNO_TRY_VOID(align_session(*use));
    PooledConn& conn = use->conn();
    const std::unordered_set<std::string_view> distinct(texts.begin(), texts.end());
    // Room for all at once: emptying the cache midway would forget
    // statements prepared for this very pipeline.
    if (conn.statements.size() + distinct.size() > PooledConn::kMaxStatements) clear_statements(conn);
    const StatementPin pin(conn);
    std::vector<const PreparedStatement*> prepared;
    prepared.reserve(texts.size());
    for (const std::string& text : texts) {
      KELNO_TRY_VOID(prepare(conn, text, true));
      prepared.push_back(&conn.statements.at(text));
    }
    std::vector<EncodedParams> encoded;
    encoded.reserve(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      KELNO_TRY(auto e, encode_params(queries[i].params, prepared[i]->param_types));
      encoded.push_back(std::move(e));
    }
    PGconn* c = conn.client.get();
    if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
    bool sent = PQsetnonblocking(c, 1) == 0;
    std::size_t synced = 0;
    for (std::size_t i = 0; sent && i < queries.size(); ++i) {
      const EncodedParams& e = encoded[i];
      sent = PQsendQueryPrepared(c, prepared[i]->name.c_str(), static_cast<int>(e.values.size()), e.values.data(),
                                 e.lengths.data(), e.formats.data(), 1) == 1 &&
             PQpipelineSync(c) == 1 && flush_reading(c);
      if (sent) ++synced;
    }
    PQsetnonblocking(c, 0);
    std::vector<Result<std::vector<Row>>> out;
    out.reserve(queries.size());
    for (std::size_t i = 0; i < synced; ++i) {
      std::vector<ResultPtr> results;
      if (!take_to_sync(c, [&](ResultPtr r) { results.push_back(std::move(r)); })) break;
      out.push_back(answer_of(c, results));
    }
    const bool whole = out.size() == queries.size() && PQstatus(c) != CONNECTION_BAD;
    auto broken = pg_err(nullptr, c);
    PQexitPipelineMode(c);
    if (!whole) return std::unexpected(std::move(broken));
    return out;
  };
  auto outcome = run();
  if (!outcome && (use->conn().closed() || is_connection_dead(outcome.error()))) use->mark_broken();
  if (outcome) {
    // A statement the server no longer knew leaves the cache for later calls.
    for (const auto& answer : *outcome) {
      if (!answer && answer.error().payload().starts_with("postgres error 26000")) {
        clear_statements(use->conn());
        break;
      }
    }
  }
  return outcome;
}

Result<std::vector<std::vector<Row>>> PgDb::query_hot_many(std::span<const HotStatement> queries) {
  std::vector<std::vector<Row>> rows;
  if (queries.empty()) return rows;
  KELNO_TRY(auto answers, piped(queries));
  rows.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) {
      rows.push_back(std::move(*answers[i]));
      continue;
    }
    // Inside a transaction the failure has ended it; outside, the query
    // runs again on its own, with the retries a lone query gets.
    if (txn_) return std::unexpected(explain_stale(std::move(answers[i]).error()));
    KELNO_TRY(auto again, query_hot(queries[i].sql, queries[i].params));
    rows.push_back(std::move(again));
  }
  return rows;
}

}  // namespace kelno::store::pg
