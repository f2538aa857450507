#include "store/pg/prepared.hpp"

#include <utility>
#include <vector>

#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// Sends Parse and Describe in one pipeline and returns their two results.
// A failed Parse makes the server skip the Describe; its result then
// carries the Parse failure's text.
Result<std::pair<ResultPtr, ResultPtr>> prepare_and_describe(PGconn* c, const std::string& name,
                                                             const std::string& text) {
  if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
  const bool sent = PQsendPrepare(c, name.c_str(), text.c_str(), 0, nullptr) == 1 &&
                    PQsendDescribePrepared(c, name.c_str()) == 1 && PQpipelineSync(c) == 1;
  std::vector<ResultPtr> results;
  if (sent) take_to_sync(c, [&](ResultPtr r) { results.push_back(std::move(r)); });
  auto error = pg_err(results.empty() ? nullptr : results.front().get(), c);
  PQexitPipelineMode(c);
  if (!sent || results.empty()) return std::unexpected(std::move(error));
  if (results.size() < 2 || PQresultStatus(results[0].get()) != PGRES_COMMAND_OK) {
    ResultPtr first = std::move(results[0]);
    return std::pair{std::move(first), ResultPtr()};
  }
  return std::pair{std::move(results[0]), std::move(results[1])};
}

}  // namespace

// The server is asked to forget every statement the cache forgets, so that
// a long-lived session does not keep hundreds of unused plans.
void clear_statements(PooledConn& conn) {
  conn.statements.clear();
  if (conn.closed()) return;
  ResultPtr r(PQexec(conn.client.get(), "DEALLOCATE ALL"));
}

// A statement prepared on `conn` with the parameter types the server
// inferred. A hot statement is prepared once per connection under a name;
// any other is prepared unnamed for this one call.
Result<PreparedStatement> prepare(PooledConn& conn, const std::string& text, bool hot) {
  if (hot) {
    if (auto it = conn.statements.find(text); it != conn.statements.end()) return it->second;
  }
  // A full cache is emptied before the next statement is added, unless a
  // job still holds statements of it.
  if (hot && !conn.statements_pinned && conn.statements.size() >= PooledConn::kMaxStatements)
    clear_statements(conn);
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

}  // namespace kelno::store::pg
