#pragma once
// PostgreSQL client failures as store errors: STO-E001 whose text is
// "postgres error {SQLSTATE}: {primary message}" for an error the server
// sent, and the client's own text otherwise.
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/kelno_error.hpp"

namespace kelno::store::pg {

// From a failed result (may be null: then the connection's message).
core::KelnoError pg_err(const PGresult* result, const PGconn* conn);
// The answer to a COMMIT that ran as a failure, if it is one: a
// transaction already aborted answers ROLLBACK with no error.
std::optional<core::KelnoError> commit_failure(PGresult* result, const PGconn* conn);
// The client's own text of a connection-level failure, on one line.
std::string client_text(const char* message);
// Whether the server cancelled the statement to break a deadlock, which
// left the transaction, or the lone statement, without effect.
bool is_deadlock(const core::KelnoError& e);
// A write refused because an erasure retired ids since the handle cached
// them (shared_schema_db.hpp); like a lost deadlock, it changed nothing and
// may run again.
inline constexpr std::string_view kIdsRetiredText = "postgres: dictionary ids retired";
core::KelnoError ids_retired();
bool is_ids_retired(const core::KelnoError& e);
// Whether a statement failed on a unique key another row already holds.
bool is_unique_violation(const core::KelnoError& e);

}  // namespace kelno::store::pg
