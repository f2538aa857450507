#pragma once
// Statements prepared on one pooled session. A hot statement is prepared
// once per session under a name and kept in the session's cache (at most
// PooledConn::kMaxStatements, emptied whole when full); any other is
// prepared unnamed for one call.
#include <string>

#include "core/result.hpp"
#include "store/pg/conn.hpp"

namespace kelno::store::pg {

// Forgets every cached statement, on the server too.
void clear_statements(PooledConn& conn);
// The statement for `text` with the parameter types the server inferred.
core::Result<PreparedStatement> prepare(PooledConn& conn, const std::string& text, bool hot);

// Holds the session's cache whole for one job that keeps pointers into it
// and sends statements by their names: a statement the job prepares on the
// way (one it did not count when it made room) must not empty the cache
// under the others. The bound applies again at the next job's room check.
class StatementPin {
 public:
  explicit StatementPin(PooledConn& conn) : conn_(conn), was_(conn.statements_pinned) {
    conn.statements_pinned = true;
  }
  StatementPin(const StatementPin&) = delete;
  StatementPin& operator=(const StatementPin&) = delete;
  ~StatementPin() { conn_.statements_pinned = was_; }

 private:
  PooledConn& conn_;
  bool was_;
};

}  // namespace kelno::store::pg
