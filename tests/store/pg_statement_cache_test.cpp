// A session's prepared-statement cache while a bulk write holds statements
// of it: a statement the write prepares on its way (the one that encodes a
// COPY run's constants) must not empty the cache under the others, or the
// rows would be encoded with the types of freed statements.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "pg_test_server.hpp"
#include "store/pg/bulk_write.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/layout.hpp"
#include "store/pg/prepared.hpp"
#include "store/db.hpp"

namespace kelno::store::pg {
namespace {

class PgStatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = testing::fresh_schema("stmt_cache");
    ASSERT_TRUE(testing::run_outside("CREATE SCHEMA " + schema_));
    ASSERT_TRUE(testing::run_outside("CREATE TABLE " + schema_ + ".t(a bigint, b bigint, c bigint)"));
  }
  void TearDown() override {
    if (!schema_.empty()) testing::run_outside("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  std::string schema_;
};

TEST_F(PgStatementCache, ACopyRunWithConstantsOnAFullCacheKeepsTheStatementsItHolds) {
  PooledConn conn(ConnPtr(PQconnectdb(testing::server_url().c_str())));
  ASSERT_EQ(PQstatus(conn.client.get()), CONNECTION_OK);
  auto layout = PgLayout::single(schema_);
  ASSERT_TRUE(layout);
  const std::string text = "INSERT INTO \"" + schema_ + "\".t(a,b,c) VALUES ($1,NULL,7)";
  const auto copy = copy_target("INSERT INTO t(a,b,c) VALUES (?1,NULL,7)");
  ASSERT_TRUE(copy);
  // Room for exactly the job's one statement: preparing it fills the cache,
  // so the constants' statement finds it full.
  for (std::size_t i = 0; conn.statements.size() + 1 < PooledConn::kMaxStatements; ++i)
    ASSERT_TRUE(prepare(conn, "SELECT " + std::to_string(i), true));
  std::vector<BulkStatement> job;
  for (std::int64_t a : {1, 2, 3})
    job.push_back({text, copy, std::nullopt, {SqlValue(a)}, "t"});
  PQclear(PQexec(conn.client.get(), "BEGIN"));
  auto written = write_bulk(conn, *layout, job, true);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(conn.statements.contains(text)) << "the cache was emptied under the job's statements";

  PGresult* r = PQexec(conn.client.get(), ("SELECT a, b IS NULL, c FROM " + schema_ + ".t ORDER BY a").c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(r); ++i)
    rows.push_back(std::string(PQgetvalue(r, i, 0)) + PQgetvalue(r, i, 1) + PQgetvalue(r, i, 2));
  PQclear(r);
  EXPECT_EQ(rows, (std::vector<std::string>{"1t7", "2t7", "3t7"}));

  // The next job's room check brings the cache back within its bound.
  std::vector<BulkStatement> next;
  for (std::int64_t a : {4, 5}) next.push_back({text, copy, std::nullopt, {SqlValue(a)}, "t"});
  for (std::size_t i = 0; i < 3; ++i)
    next.push_back({"INSERT INTO \"" + schema_ + "\".t(a) VALUES ($1)", std::nullopt, std::nullopt,
                    {SqlValue(std::int64_t{10})}, "t"});
  PQclear(PQexec(conn.client.get(), "BEGIN"));
  ASSERT_TRUE(write_bulk(conn, *layout, next, true));
  EXPECT_LE(conn.statements.size(), PooledConn::kMaxStatements);
}

}  // namespace
}  // namespace kelno::store::pg
