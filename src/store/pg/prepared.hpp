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

}  // namespace kelno::store::pg
