#pragma once
// One open PostgreSQL session and what the store keeps beside it: the
// session's prepared statements and the vector-search settings last set on
// it. A connection belongs to one checkout at a time, so nothing here is
// locked.
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelno::store::pg {

struct ConnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

struct ResultClear {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Takes a pipeline's results up to its sync, handing each other one to
// `take`; false when the connection broke first.
template <class Take>
bool take_to_sync(PGconn* c, Take&& take) {
  while (true) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      if (PQstatus(c) == CONNECTION_BAD) return false;
      continue;
    }
    ResultPtr owned(r);
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) return true;
    take(std::move(owned));
  }
}

// A statement prepared on one session, with the parameter types the server
// inferred for it.
struct PreparedStatement {
  std::string name;
  std::vector<Oid> param_types;
};

struct PooledConn {
  explicit PooledConn(ConnPtr c) : client(std::move(c)) {}

  ConnPtr client;
  // Final PostgreSQL text -> prepared statement; at most kMaxStatements.
  std::unordered_map<std::string, PreparedStatement> statements;
  std::uint64_t next_statement = 1;
  // Set while a job holds pointers into `statements` (see StatementPin):
  // the cache then grows past its bound instead of being emptied.
  bool statements_pinned = false;
  std::optional<std::uint32_t> session_ef_search;
  bool session_exact_scan = false;
  bool session_iterative_scan = false;
  // Whether the server asked for a password on this session.
  bool used_password = false;

  static constexpr std::size_t kMaxStatements = 512;

  // Whether the client reports its connection as ended (by either side).
  bool closed() const { return client == nullptr || PQstatus(client.get()) == CONNECTION_BAD; }
};

}  // namespace kelno::store::pg
