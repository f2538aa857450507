// HISTORY [OF] (hash | WHERE condition) [DIFF hash].
#include "cal/parser/parser.hpp"

namespace kelno::cal {

// Parses HISTORY with either a condition or a hash as its target, so one of the two fields is left
// unset. OF is skipped if present, and the DIFF hash may follow both forms.
CalResult<CalStatement> Parser::parse_history() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::History));
  eat_exact(TokenKind::Of);
  HistoryStmt stmt;
  if (at(TokenKind::Where)) {
    KELNO_TRY(stmt.where_clause, parse_where_clause());
  } else {
    KELNO_TRY(stmt.hash, parse_hash_literal());
  }
  if (eat_exact(TokenKind::Diff)) {
    KELNO_TRY(std::string target, parse_hash_literal());
    stmt.diff_target = std::move(target);
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
