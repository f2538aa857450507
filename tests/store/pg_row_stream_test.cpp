// The plain inserts of a transaction's successive bulk jobs sent as one
// COPY per table: the rows stored are those of the jobs one by one, a
// failure anywhere in the stream fails the transaction with its own error
// and leaves the connection usable once rolled back, and whatever else the
// transaction runs between the jobs sees every row streamed before it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pg_test_server.hpp"
#include "store/db.hpp"
#include "store/open.hpp"
#include "store/pg/bulk_write.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/layout.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg::row_stream_tests {
namespace {

// The first value of the first row of `sql` on `c`, as text; empty when
// the query failed or gave no row.
std::string value_on(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}

// The `n`th statement into big of a job.
BulkStatement& nth_big(std::vector<BulkStatement>& job, int n) {
  for (BulkStatement& s : job)
    if (s.table == "big" && n-- == 0) return s;
  ADD_FAILURE() << "the job holds fewer statements into big";
  return job.front();
}

bool run_on(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

// Two tables a job inserts into, the one taking many more rows than the
// other (as the postings do beside the documents), and a statement trigger
// on each that counts the statements which inserted into it: a COPY fires
// it once, whatever its rows.
class PgRowStream : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = testing::fresh_schema("row_stream");
    const std::string s = "\"" + schema_ + "\".";
    for (const std::string& sql : {
             "CREATE SCHEMA \"" + schema_ + "\"",
             "CREATE TABLE " + s + "big(a bigint PRIMARY KEY, b bigint)",
             "CREATE TABLE " + s + "small(a bigint PRIMARY KEY)",
             "CREATE TABLE " + s + "inserts(t text)",
             "CREATE FUNCTION " + s + "count_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + s +
                 "inserts VALUES (TG_TABLE_NAME); RETURN NULL; END $$",
             "CREATE TRIGGER counted AFTER INSERT ON " + s + "big FOR EACH STATEMENT EXECUTE FUNCTION " + s +
                 "count_insert()",
             "CREATE TRIGGER counted AFTER INSERT ON " + s + "small FOR EACH STATEMENT EXECUTE FUNCTION " + s +
                 "count_insert()",
         })
      ASSERT_TRUE(testing::run_outside(sql)) << sql;
    auto layout = PgLayout::single(schema_);
    ASSERT_TRUE(layout);
    layout_.emplace(std::move(*layout));
    conn_.emplace(ConnPtr(PQconnectdb(testing::server_url().c_str())));
    ASSERT_EQ(PQstatus(c()), CONNECTION_OK);
    PQsetNoticeProcessor(c(), [](void*, const char*) {}, nullptr);
  }
  void TearDown() override {
    writer_.reset();
    conn_.reset();
    if (!schema_.empty()) testing::run_outside("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }
  PGconn* c() { return conn_->client.get(); }

  // A statement of two rows into big (a, b) and, every fourth, one of one
  // row into small, for keys `first`, first+1, ...: `statements` of them.
  std::vector<BulkStatement> job(std::int64_t first, int statements) {
    static const auto big = copy_target("INSERT INTO big(a,b) VALUES (?1,?2),(?3,?4)");
    static const auto small = copy_target("INSERT INTO small(a) VALUES (?1)");
    const std::string big_text = "INSERT INTO \"" + schema_ + "\".big(a,b) VALUES ($1,$2),($3,$4)";
    const std::string small_text = "INSERT INTO \"" + schema_ + "\".small(a) VALUES ($1)";
    std::vector<BulkStatement> out;
    for (int i = 0; i < statements; ++i) {
      const std::int64_t a = first + 2 * i;
      out.push_back({big_text, big, std::nullopt,
                     {SqlValue(a), SqlValue(a * 10), SqlValue(a + 1), SqlValue(a * 10 + 10)}, "big"});
      if (i % 4 == 0) out.push_back({small_text, small, std::nullopt, {SqlValue(a)}, "small"});
    }
    return out;
  }
  // The rows the jobs of job(first, statements) for each `first` store.
  static std::map<std::string, std::string> expected(std::vector<std::int64_t> firsts, int statements) {
    std::int64_t big = 0, small = 0, sum = 0;
    for (std::int64_t first : firsts) {
      for (int i = 0; i < statements; ++i) {
        big += 2;
        sum += 2 * (first + 2 * i) + 1;
        if (i % 4 == 0) ++small;
      }
    }
    return {{"big", std::to_string(big) + " " + std::to_string(sum)}, {"small", std::to_string(small)}};
  }
  // What the tables hold, read on a connection of its own.
  std::map<std::string, std::string> stored() {
    const std::string s = "\"" + schema_ + "\".";
    // Every b is ten times its a: a row whose fields were misplaced fails it.
    const auto big = testing::value_outside("SELECT count(*) || ' ' || coalesce(sum(a), 0) || "
                                            "CASE WHEN bool_and(b = 10 * a) IS FALSE THEN ' misplaced' ELSE '' END "
                                            "FROM " + s + "big");
    const auto small = testing::value_outside("SELECT count(*) FROM " + s + "small");
    return {{"big", big.value_or("?")}, {"small", small.value_or("?")}};
  }
  // How many statements inserted into `table` in the transactions committed.
  std::string inserts_into(const std::string& table) {
    return testing::value_outside("SELECT count(*) FROM \"" + schema_ + "\".inserts WHERE t = '" + table + "'")
        .value_or("?");
  }
  // Submits the jobs in turn, stopping at the first failure.
  core::Result<void> submit_all(std::vector<std::vector<BulkStatement>> jobs) {
    for (auto& j : jobs) KELNO_TRY_VOID(writer_->submit(*conn_, *layout_, std::move(j)));
    return {};
  }
  // Commits behind the writer's jobs, or alone when it sent none.
  core::Result<void> commit() {
    KELNO_TRY(bool sent, writer_->commit());
    if (!sent && !run_on(c(), "COMMIT")) return std::unexpected(core::KelnoError::storage(PQerrorMessage(c())));
    return {};
  }
  // Abandons the transaction as the handle does: the held jobs dropped,
  // the writer settled, then ROLLBACK; whether the ROLLBACK ran.
  bool roll_back() {
    writer_->drop_held();
    (void)writer_->settle();
    return run_on(c(), "ROLLBACK");
  }

  std::string schema_;
  std::optional<PgLayout> layout_;
  std::optional<PooledConn> conn_;
  std::optional<TxnWriter> writer_{std::in_place};
};

// The rows of several jobs, each with rows for both tables, go as one COPY
// per table however the stream ends: by end_stream before the commit, by
// the commit itself, or by a settle with a statement of the transaction
// after it.
TEST_F(PgRowStream, JobsOfAStreamStoreTheirRowsWithOneCopyPerTable) {
  enum class End { EndThenCommit, CommitAlone, SettleThenStatement };
  for (End end : {End::EndThenCommit, End::CommitAlone, End::SettleThenStatement}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_TRUE(run_on(c(), "BEGIN"));
    writer_->stream_jobs();
    // Each job past what is held back for the next one.
    ASSERT_TRUE(submit_all({job(1000, 80), job(2000, 80), job(3000, 80)}));
    if (end == End::EndThenCommit) writer_->end_stream();
    if (end == End::SettleThenStatement) {
      ASSERT_TRUE(writer_->settle());
      // The statement after the settle sees every row streamed before it.
      EXPECT_EQ(value_on(c(), "SELECT count(*) FROM \"" + schema_ + "\".big"), "480");
      ASSERT_TRUE(run_on(c(), "UPDATE \"" + schema_ + "\".big SET b = b WHERE a = 1000"));
    }
    auto done = commit();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(stored(), expected({1000, 2000, 3000}, 80));
    EXPECT_EQ(inserts_into("big"), "1");
    EXPECT_EQ(inserts_into("small"), "1");
    for (const char* table : {"big", "small", "inserts"})
      ASSERT_TRUE(testing::run_outside("DELETE FROM \"" + schema_ + "\"." + table));
  }
}

// A failure in the middle of a stream: a key repeated in the rows of the
// table whose COPY is open, one repeated among the rows held for the other
// table (refused only once they are sent, by the commit), a value that
// cannot be encoded for its column. The transaction fails with that error,
// stores nothing once rolled back, and the connection then takes another
// stream as usual.
TEST_F(PgRowStream, AFailureMidStreamFailsTheTransactionAndLeavesTheConnectionUsable) {
  struct Case {
    const char* name;
    const char* error;
    // Spoils the second job.
    void (*spoil)(std::vector<BulkStatement>&);
  };
  const Case cases[] = {
      {"key repeated in the open copy", "postgres error 23505",
       [](std::vector<BulkStatement>& j) { nth_big(j, 16).params[0] = SqlValue(std::int64_t{1000}); }},
      {"key repeated in the held rows", "postgres error 23505",
       [](std::vector<BulkStatement>& j) {
         for (BulkStatement& s : j)
           if (s.table == "small") s.params[0] = SqlValue(std::int64_t{1000});
       }},
      {"value that cannot be encoded", "cannot bind",
       [](std::vector<BulkStatement>& j) { nth_big(j, 24).params[1] = SqlValue(std::string("text")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(run_on(c(), "BEGIN"));
    writer_->stream_jobs();
    std::vector<BulkStatement> spoilt = job(2000, 80);
    k.spoil(spoilt);
    auto done = submit_all({job(1000, 80), std::move(spoilt), job(3000, 80)});
    if (done) done = commit();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find(k.error), std::string::npos) << done.error().to_string();
    EXPECT_TRUE(roll_back()) << PQerrorMessage(c());
    EXPECT_EQ(PQtransactionStatus(c()), PQTRANS_IDLE);
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"big", "0 0"}, {"small", "0"}}));

    ASSERT_TRUE(run_on(c(), "BEGIN"));
    writer_->stream_jobs();
    ASSERT_TRUE(submit_all({job(5000, 80), job(6000, 80)}));
    writer_->end_stream();
    auto again = commit();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(stored(), expected({5000, 6000}, 80));
    for (const char* table : {"big", "small", "inserts"})
      ASSERT_TRUE(testing::run_outside("DELETE FROM \"" + schema_ + "\"." + table));
  }
}

// A stream left unfinished by a rollback sends none of its held rows: the
// rows are dropped on the client, the open COPY ended unstored.
TEST_F(PgRowStream, ARollbackAbandonsTheStreamAndTheNextTransactionStoresAsUsual) {
  ASSERT_TRUE(run_on(c(), "BEGIN"));
  writer_->stream_jobs();
  ASSERT_TRUE(submit_all({job(1000, 80), job(2000, 80)}));
  EXPECT_TRUE(roll_back()) << PQerrorMessage(c());
  EXPECT_EQ(PQtransactionStatus(c()), PQTRANS_IDLE);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"big", "0 0"}, {"small", "0"}}));
  // Nothing of the abandoned stream is left to spoil the next one: its
  // settle finishes it.
  ASSERT_TRUE(run_on(c(), "BEGIN"));
  writer_->stream_jobs();
  ASSERT_TRUE(submit_all({job(3000, 80)}));
  ASSERT_TRUE(writer_->settle());
  auto done = commit();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(stored(), expected({3000}, 80));
}

// A savepoint between the jobs of a stream (taken, as every other statement
// of the transaction, after a settle): rolling back to it takes away
// exactly the rows streamed after it.
TEST_F(PgRowStream, ASavepointBetweenJobsCoversExactlyTheRowsStreamedAfterIt) {
  ASSERT_TRUE(run_on(c(), "BEGIN"));
  writer_->stream_jobs();
  ASSERT_TRUE(submit_all({job(1000, 80)}));
  ASSERT_TRUE(writer_->settle());
  ASSERT_TRUE(run_on(c(), "SAVEPOINT between"));
  ASSERT_TRUE(submit_all({job(2000, 80), job(3000, 80)}));
  ASSERT_TRUE(writer_->settle());
  ASSERT_TRUE(run_on(c(), "ROLLBACK TO SAVEPOINT between"));
  ASSERT_TRUE(submit_all({job(4000, 80)}));
  writer_->end_stream();
  auto done = commit();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(stored(), expected({1000, 4000}, 80));
}

// The server ending the session while a stream's COPY is open: the
// transaction's next step reports the failure instead of waiting, and the
// connection is reported ended.
TEST_F(PgRowStream, ASessionEndedMidStreamFailsTheNextStep) {
  ASSERT_TRUE(run_on(c(), "BEGIN"));
  const std::string pid = value_on(c(), "SELECT pg_backend_pid()");
  writer_->stream_jobs();
  ASSERT_TRUE(submit_all({job(1000, 80)}));
  ASSERT_TRUE(testing::run_outside("SELECT pg_terminate_backend(" + pid + ")"));
  auto done = submit_all({job(2000, 80), job(3000, 80)});
  if (done) done = commit();
  ASSERT_FALSE(done);
  EXPECT_FALSE(roll_back());
  EXPECT_TRUE(conn_->closed());
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"big", "0 0"}, {"small", "0"}}));
}


// The handle's own row stream, as a batch opens it: rolled back, it leaves
// none of its rows; committed without its end, the commit finishes it; a
// refused row among its rows fails the commit with the server's error; and
// after each the handle goes on writing.
TEST(PgRowStreamHandle, TheTransactionsEndFinishesOrAbandonsTheStream) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string schema = testing::fresh_schema("row_stream_handle");
  auto m = open_postgres_internal(testing::server_url(), schema, std::nullopt, TelemetryMode::Off);
  ASSERT_TRUE(m) << m.error().to_string();
  const std::string s = "\"" + schema + "\".";
  constexpr std::string_view kPosting = "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)";
  constexpr std::string_view kCorpus = "INSERT INTO corpus_idx(seq) VALUES (?1)";
  // Rows for seqs from `first` on: postings, and every tenth a corpus row.
  auto rows = [&](std::int64_t first, std::int64_t repeated_corpus = 0) {
    std::vector<HotStatement> out;
    for (std::int64_t seq = first; seq < first + 100; ++seq) {
      const SqlValue one(std::int64_t{1});
      out.push_back({kPosting, {one, SqlValue(seq), one, one}});
      if (seq % 10 == 0) out.push_back({kCorpus, {SqlValue(repeated_corpus != 0 ? repeated_corpus : seq)}});
    }
    return out;
  };
  auto count = [&](const char* table) {
    return testing::value_outside("SELECT count(*) FROM " + s + table + " WHERE seq >= 100000").value_or("?");
  };
  enum class End { Rollback, CommitUnended, Refused };
  for (End end : {End::Rollback, End::CommitUnended, End::Refused}) {
    SCOPED_TRACE(static_cast<int>(end));
    Db& db = (*m)->db();
    ASSERT_TRUE(db.begin());
    db.begin_row_stream();
    core::Result<void> done;
    for (std::int64_t first : {100000, 200000, 300000}) {
      std::vector<HotStatement> job = rows(first, end == End::Refused && first == 300000 ? 100000 : 0);
      if (done) done = db.execute_hot_all(job);
    }
    if (end == End::Rollback) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_TRUE(db.rollback());
      EXPECT_EQ(count("fts_post"), "0");
      EXPECT_EQ(count("corpus_idx"), "0");
    } else {
      if (done) done = db.commit();
      if (end == End::Refused) {
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().to_string().find("postgres error 23505"), std::string::npos) << done.error().to_string();
        EXPECT_TRUE(db.rollback());
        EXPECT_EQ(count("fts_post"), "0");
        EXPECT_EQ(count("corpus_idx"), "0");
      } else {
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_EQ(count("fts_post"), "300");
        EXPECT_EQ(count("corpus_idx"), "30");
        ASSERT_TRUE(testing::run_outside("DELETE FROM " + s + "fts_post WHERE seq >= 100000"));
        ASSERT_TRUE(testing::run_outside("DELETE FROM " + s + "corpus_idx WHERE seq >= 100000"));
      }
    }
    auto h = add(**m, store::testing::fact("after", "is", "stored"));
    EXPECT_TRUE(h) << h.error().to_string();
  }
  m->reset();
  testing::run_outside("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
}

}  // namespace
}  // namespace kelno::store::pg::row_stream_tests
