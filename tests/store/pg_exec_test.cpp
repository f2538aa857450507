// Statement execution against the test run's PostgreSQL server.
#include <gtest/gtest.h>

#include <cmath>

#include "pg_test_server.hpp"
#include "store/pg/pg_db.hpp"
#include "store/write/row_batch.hpp"

namespace kelno::store::pg {
namespace {

using testing::fresh_schema;
using testing::url_with;

// A backend on a schema of its own, created for the test and dropped after.
class PgExec : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = fresh_schema("exec");
    ASSERT_TRUE(testing::run_outside("CREATE SCHEMA " + schema_));
  }
  void TearDown() override {
    db_.reset();
    if (!schema_.empty()) testing::run_outside("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  // `query` picks a pool of its own (pools are shared per DSN).
  PgDb& open(const std::string& query) {
    auto pool = PgPool::for_url(url_with("application_name=" + schema_ + "&" + query));
    EXPECT_TRUE(pool) << pool.error().to_string();
    db_ = std::make_unique<PgDb>(pool->first, *PgLayout::single(schema_));
    return *db_;
  }
  std::string t(const std::string& table) const { return "\"" + schema_ + "\"." + table; }
  std::int64_t backend_pid(PgDb& db) {
    auto rows = db.query("SELECT pg_backend_pid()", {});
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows->front().integer(0) : 0;
  }

  std::string schema_;
  std::unique_ptr<PgDb> db_;
};

TEST_F(PgExec, BindsAndReadsEveryValueKind) {
  PgDb& db = open("pool=2");
  ASSERT_TRUE(db.execute("CREATE TABLE " + t("v") +
                             "(i8 BIGINT, i4 INTEGER, f8 DOUBLE PRECISION, f4 REAL, s TEXT, b BYTEA, c VARCHAR(9), "
                             "d DOUBLE PRECISION)",
                         {}));
  const std::string insert = "INSERT INTO " + t("v") + " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  const Bytes blob{0, 1, 0xFF};
  for (bool hot : {false, true}) {
    Params p{pi(INT64_MIN), pi(-7), 2.5, 0.25, pt(std::string_view("caf\xC3\xA9")), blob, pi(42), pi(3)};
    auto n = hot ? db.execute_hot(insert, p) : db.execute(insert, p);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 1u);
  }
  ASSERT_TRUE(db.execute(insert, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
  auto rows = db.query_hot("SELECT i8, i4, f8, f4, s, b, c, d, i8 IS NULL FROM " + t("v") + " ORDER BY i8 NULLS LAST", {});
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t r = 0; r < 2; ++r) {
    const Row& row = (*rows)[r];
    EXPECT_EQ(row.integer(0), INT64_MIN);
    EXPECT_EQ(row.integer(1), -7);
    EXPECT_EQ(row.real(2), 2.5);
    EXPECT_EQ(row.real(3), 0.25);
    EXPECT_EQ(row.text(4), "caf\xC3\xA9");
    EXPECT_EQ(row.blob(5), blob);
    EXPECT_EQ(row.text(6), "42");  // an Integer bound to varchar is its decimal text
    EXPECT_EQ(row.real(7), 3.0);   // and to float8 a double
    EXPECT_EQ(row.integer(8), 0);  // bool reads as 0/1
  }
  for (std::size_t c = 0; c < 8; ++c) EXPECT_TRUE((*rows)[2].is_null(c)) << c;
  EXPECT_EQ((*rows)[2].integer(8), 1);

  // Pairings outside the binding table, and result types outside the
  // mapping, fail with the store's texts.
  auto text_to_int = db.execute_hot(insert, {pt("x"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_FALSE(text_to_int);
  EXPECT_NE(text_to_int.error().payload().find("cannot bind Text to int8"), std::string::npos)
      << text_to_int.error().payload();
  auto big_int4 = db.execute(insert, {nullptr, pi(INT64_C(1) << 40), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_FALSE(big_int4);
  auto numeric = db.query("SELECT 1, count(*)::numeric FROM " + t("v"), {});
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().to_string(),
            "STO-E001: storage error: unmapped postgres column type numeric at index 1 \xE2\x80\x94 extend row_to_row");
  auto cast = db.query("SELECT count(*)::bigint FROM " + t("v"), {});
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->front().integer(0), 3);

  auto server = db.query("SELECT * FROM " + t("missing"), {});
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().to_string().starts_with("STO-E001: storage error: postgres error 42P01: relation"))
      << server.error().to_string();
}

// A run of plain inserts inside a transaction goes to the server as one
// COPY in the binary row format: every kind of value must arrive as its own
// statement would bind it, a field longer than a chunk of the stream
// included, and a value that cannot be bound refuses the run with the
// binding's own text and stores none of it.
TEST_F(PgExec, InsertsSentByCopyStoreWhatEachStatementWouldBind) {
  PgDb& db = open("pool=2");
  // A table of the store's names, whose statements go to its schema; its
  // columns are the test's own.
  ASSERT_TRUE(db.execute("CREATE TABLE " + t("meta") +
                             "(i BIGINT, n INTEGER, f DOUBLE PRECISION, r REAL, s TEXT, b BYTEA, c VARCHAR(24), "
                             "d DOUBLE PRECISION)",
                         {}));
  // Written as the store writes the statements it sends by COPY.
  constexpr std::string_view kInsert = "INSERT INTO meta(i,n,f,r,s,b,c,d) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
  const Bytes small{0, 1, 0xFF};
  const Bytes large(200'000, 0xA5);
  auto row_of = [](std::int64_t i8, const Bytes& b) -> Params {
    return {pi(i8), pi(-7), 2.5, 0.25, pt(std::string_view("caf\xC3\xA9")), b, pi(INT64_MIN), pi(3)};
  };
  std::vector<HotStatement> run = {{kInsert, row_of(1, small)},
                                   {kInsert, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
                                   {kInsert, row_of(3, large)},
                                   {kInsert, row_of(4, {})}};
  ASSERT_TRUE(db.begin());
  auto written = db.execute_hot_all(run);
  if (written) written = db.commit();
  ASSERT_TRUE(written) << written.error().to_string();
  auto rows = db.query_hot("SELECT i, n, f, r, s, b, c, d FROM " + t("meta") + " ORDER BY i NULLS FIRST", {});
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 4u);
  for (std::size_t c = 0; c < 8; ++c) EXPECT_TRUE((*rows)[0].is_null(c)) << c;
  const std::pair<std::int64_t, const Bytes*> expected[] = {{1, &small}, {3, &large}, {4, nullptr}};
  for (std::size_t r = 1; r < 4; ++r) {
    const Row& row = (*rows)[r];
    const auto& [i8, blob] = expected[r - 1];
    EXPECT_EQ(row.integer(0), i8);
    EXPECT_EQ(row.integer(1), -7);
    EXPECT_EQ(row.real(2), 2.5);
    EXPECT_EQ(row.real(3), 0.25);
    EXPECT_EQ(row.text(4), "caf\xC3\xA9");
    EXPECT_EQ(row.blob(5), blob ? *blob : Bytes{}) << i8;  // an empty blob is not NULL
    EXPECT_FALSE(row.is_null(5));
    EXPECT_EQ(row.text(6), "-9223372036854775808");
    EXPECT_EQ(row.real(7), 3.0);
  }

  for (std::size_t bad_at : {0u, 2u}) {
    SCOPED_TRACE(bad_at);
    std::vector<HotStatement> refused = {{kInsert, row_of(10, small)}, {kInsert, row_of(11, large)},
                                         {kInsert, row_of(12, small)}};
    refused[bad_at].params[1] = pt("x");
    ASSERT_TRUE(db.begin());
    auto done = db.execute_hot_all(refused);
    if (done) done = db.commit();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().payload().find("error serializing parameter 1: cannot bind Text to int4"), std::string::npos)
        << done.error().payload();
    EXPECT_TRUE(db.rollback());
    auto count = db.query("SELECT count(*)::bigint FROM " + t("meta"), {});
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(count->front().integer(0), 4);
  }
}

TEST_F(PgExec, TransactionsHoldOneConnectionAndDoNotNest) {
  PgDb& db = open("pool=2");
  ASSERT_TRUE(db.execute("CREATE TABLE " + t("meta") + "(k TEXT PRIMARY KEY, v TEXT)", {}));
  EXPECT_TRUE(db.commit());  // nothing open: nothing sent
  EXPECT_TRUE(db.rollback());
  ASSERT_TRUE(db.begin());
  ASSERT_TRUE(db.begin());  // the second begin changes nothing
  const auto pid = backend_pid(db);
  ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", {pt("a"), pt("1")}));
  EXPECT_EQ(backend_pid(db), pid);
  ASSERT_TRUE(db.rollback());
  EXPECT_FALSE(db.in_txn());
  auto rows = db.query("SELECT k FROM meta", {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  ASSERT_TRUE(with_txn(db, [](Db& d) -> Result<void> {
    KELNO_TRY_VOID(d.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", {pt("a"), pt("1")}));
    KELNO_TRY_VOID(d.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", {pt("a"), pt("2")}));
    return {};
  }));
  rows = db.query_hot("SELECT v FROM meta WHERE k = ?1", {pt("a")});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().text(0), "2");
}

TEST_F(PgExec, MultiRowUpsertsNeverTouchOneKeyTwiceInAStatement) {
  PgDb& db = open("pool=2");
  ASSERT_TRUE(db.execute("CREATE TABLE " + t("entity_latest") +
                             "(ns BIGINT, s BIGINT, p BIGINT, o BIGINT, seq BIGINT, hash BYTEA, PRIMARY KEY(ns,s,p))",
                         {}));
  static const MultiInsert insert("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES ", "(?,?,?,?,?,?)");
  auto fill = [](RowBatch& batch) {
    // 40 rows over three keys: several repeats inside every 32-row group.
    for (std::int64_t seq = 1; seq <= 40; ++seq) batch.add(pi(1), pi(seq % 3), pi(7), pi(seq * 10), pi(seq), Bytes{1});
  };
  RowBatch plain(insert);
  fill(plain);
  auto refused = plain.flush(db);
  ASSERT_FALSE(refused);  // what the server does with a repeated key
  EXPECT_NE(refused.error().payload().find("postgres error 21000"), std::string::npos) << refused.error().payload();

  RowBatch keyed(insert, 3);
  fill(keyed);
  ASSERT_TRUE(keyed.flush(db));
  auto rows = db.query("SELECT s, o, seq FROM entity_latest ORDER BY s", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The last row of each key wins, as with one insert per row.
  EXPECT_EQ((*rows)[0].integer(2), 39);
  EXPECT_EQ((*rows)[1].integer(2), 40);
  EXPECT_EQ((*rows)[2].integer(2), 38);
  EXPECT_EQ((*rows)[1].integer(1), 400);
}

TEST_F(PgExec, VanishedPreparedStatementsAreRetriedOnlyOutsideTransactions) {
  PgDb& db = open("pool=1");
  const std::string sql = "SELECT 7 + ?1";
  ASSERT_TRUE(db.query_hot(sql, {pi(1)}));
  // The server forgets its prepared statements behind the cache's back, as
  // a transaction-mode pooler does.
  ASSERT_TRUE(db.batch("DEALLOCATE ALL"));
  auto again = db.query_hot(sql, {pi(1)});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->front().integer(0), 8);

  ASSERT_TRUE(db.begin());
  ASSERT_TRUE(db.batch("DEALLOCATE ALL"));
  auto inside = db.query_hot(sql, {pi(1)});
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().payload().starts_with("postgres error 26000")) << inside.error().payload();
  EXPECT_NE(inside.error().payload().find("use PgBouncer 1.21+ with max_prepared_statements > 0"), std::string::npos);
  ASSERT_TRUE(db.rollback());
  // The failure emptied the cache, so the statement is prepared anew.
  EXPECT_TRUE(db.query_hot(sql, {pi(1)}));
}

TEST_F(PgExec, DeadConnectionsAreDiscardedAndOnlyReadsRetried) {
  PgDb& db = open("pool=1");
  ASSERT_TRUE(db.execute("CREATE TABLE " + t("w") + "(x BIGINT)", {}));
  for (bool write : {false, true}) {
    const auto pid = backend_pid(db);
    ASSERT_TRUE(testing::run_outside("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
    if (write) {
      auto w = db.execute("INSERT INTO " + t("w") + " VALUES (1)", {});
      ASSERT_FALSE(w);
      EXPECT_TRUE(PgDb::is_connection_dead(w.error())) << w.error().to_string();
      auto rows = db.query("SELECT count(*) FROM " + t("w"), {});
      ASSERT_TRUE(rows) << rows.error().to_string();
      EXPECT_EQ(rows->front().integer(0), 0);  // never repeated
    } else {
      auto r = db.query("SELECT pg_backend_pid()", {});
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_NE(r->front().integer(0), pid);
    }
  }
}

TEST_F(PgExec, PoolsAreSharedPerDsnWithNotesAndReuseTheLastReturned) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string dsn = url_with("application_name=" + schema_ + "_p&pool=3");
  auto first = PgPool::for_url(dsn + "&schema=a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->second);
  auto second = PgPool::for_url(dsn + "&schema=b&pool=4&pool_idle_secs=0");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, first->first);
  EXPECT_EQ(second->second,
            "postgres pool for this DSN was sized at 3 connections by an earlier open in this process; ?pool=4 (or "
            "$KELNO_PG_POOL) does not resize it; postgres pool for this DSN reaps idle connections after 300s by an "
            "earlier open in this process; ?pool_idle_secs=never (or $KELNO_PG_POOL_IDLE_SECS) does not change it");
  EXPECT_FALSE(PgPool::for_url(dsn + "&pool=0"));
  auto other = PgPool::for_url(dsn + "&sslmode=disable");
  ASSERT_TRUE(other);
  EXPECT_NE(other->first, first->first);

  const auto& pool = first->first;
  std::vector<PGconn*> order;
  {
    std::vector<Checkout> held;
    for (int i = 0; i < 3; ++i) {
      auto c = PgPool::checkout(pool);
      ASSERT_TRUE(c) << c.error().to_string();
      order.push_back(c->client());
      held.push_back(std::move(*c));
    }
    // Returned in the order A, B, C.
  }
  for (int i = 2; i >= 0; --i) {
    auto c = PgPool::checkout(pool);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->client(), order[static_cast<std::size_t>(i)]);
    c->mark_broken();  // closed, not returned
  }
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST_F(PgExec, TlsLevelsAgainstAServerWithoutTls) {
  KELNO_REQUIRE_PG_SERVER();
  // The test server has no TLS: prefer falls back to plaintext, require
  // refuses.
  for (const char* mode : {"prefer", "allow", "disable"}) {
    auto pool = PgPool::for_url(url_with(std::string("application_name=tls_") + mode + "&sslmode=" + mode));
    ASSERT_TRUE(pool);
    EXPECT_TRUE(PgPool::checkout(pool->first)) << mode;
  }
  auto pool = PgPool::for_url(url_with("application_name=tls_require&sslmode=require"));
  ASSERT_TRUE(pool);
  auto c = PgPool::checkout(pool->first);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().to_string().find("server does not support TLS"), std::string::npos) << c.error().to_string();
}

}  // namespace
}  // namespace kelno::store::pg
