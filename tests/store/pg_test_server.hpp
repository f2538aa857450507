#pragma once
// The PostgreSQL server of the test run: scripts/test starts one on
// loopback and exports its URL in KELNO_TEST_PG_URL.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace kelno::store::pg::testing {

inline std::string server_url() {
  const char* url = std::getenv("KELNO_TEST_PG_URL");
  return url == nullptr ? std::string() : std::string(url);
}

#define KELNO_REQUIRE_PG_SERVER()                                                              \
  do {                                                                                         \
    if (::kelno::store::pg::testing::server_url().empty())                                     \
      GTEST_SKIP() << "KELNO_TEST_PG_URL is not set (scripts/test starts a server and sets it)"; \
  } while (false)

// A schema name no other test (or test process) uses.
inline std::string fresh_schema(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// The server URL with extra query pieces appended.
inline std::string url_with(const std::string& query) {
  const std::string base = server_url();
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

// Runs one statement on a connection of its own, outside any pool.
inline bool run_outside(const std::string& sql) {
  PGconn* c = PQconnectdb(server_url().c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

// The first value of the first row of one query run on a connection of its
// own, as text; none when the query fails or returns no row.
inline std::optional<std::string> value_outside(const std::string& sql) {
  PGconn* c = PQconnectdb(server_url().c_str());
  std::optional<std::string> out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

}  // namespace kelno::store::pg::testing
