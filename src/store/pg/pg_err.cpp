/*
 * Turns libpq failures into store errors and recognises some of them later by how their text
 * begins. pg_err puts the SQLSTATE right after a fixed opening, and is_deadlock and
 * is_unique_violation match that opening with their code, so the wording must change in all of
 * them together. Messages without a SQLSTATE go through client_text instead.
 */
#include "store/pg/pg_err.hpp"

#include <string_view>

#include "store/db.hpp"

namespace kelno::store::pg {

std::string client_text(const char* message) {
  std::string_view text = message == nullptr ? std::string_view("unknown postgres client error") : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // libpq continues a message on lines indented with a tab and puts separate
  // messages on separate lines.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The tab is skipped along with its newline, so "a\n\tb\nc" becomes "a b: c". Trailing
    // newlines are already gone and leave no stray colon.
    if (text[i] == '\n') {
      if (i + 1 < text.size() && text[i + 1] == '\t') {
        out.push_back(' ');
        ++i;
      } else {
        out.append(": ");
      }
      continue;
    }
    out.push_back(text[i]);
  }
  if (out.empty()) out = "unknown postgres client error";
  return out;
}

std::optional<core::KelnoError> commit_failure(PGresult* result, const PGconn* conn) {
  if (PQresultStatus(result) != PGRES_COMMAND_OK) return pg_err(result, conn);
  if (std::string_view(PQcmdStatus(result)) != "COMMIT")
    return core::KelnoError::storage("the transaction was rolled back");
  return std::nullopt;
}

core::KelnoError pg_err(const PGresult* result, const PGconn* conn) {
  if (result != nullptr) {
    // Errors that libpq raises itself carry no SQLSTATE, so they fall to the result's message and
    // then to the connection's.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (state != nullptr && primary != nullptr)
      return core::KelnoError::storage("postgres error " + std::string(state) + ": " + primary);
    const char* message = PQresultErrorMessage(result);
    if (message != nullptr && *message != '\0') return core::KelnoError::storage(client_text(message));
  }
  return core::KelnoError::storage(client_text(conn == nullptr ? nullptr : PQerrorMessage(conn)));
}

bool is_deadlock(const core::KelnoError& e) { return e.payload().starts_with("postgres error 40P01"); }

core::KelnoError ids_retired() {
  // The text must open with kIdsRetiredText, which is_ids_retired looks for.
  return db_err(std::string(kIdsRetiredText) +
                " \xE2\x80\x94 an erasure retired dictionary ids this write names; it was rolled back and "
                "stored nothing");
}

bool is_ids_retired(const core::KelnoError& e) { return e.payload().starts_with(kIdsRetiredText); }

bool is_unique_violation(const core::KelnoError& e) { return e.payload().starts_with("postgres error 23505"); }

}  // namespace kelno::store::pg
