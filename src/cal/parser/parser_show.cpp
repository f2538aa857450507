// SHOW and the listing it names. GRANTS and FORKS are plain words, not
// keywords; each listing reads its own rest.
#include "cal/parser/parser.hpp"

namespace kelno::cal {

CalResult<CalStatement> Parser::parse_show() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Show));
  if (at_ident("forks")) {
    advance();
    return CalStatement{ShowForksStmt{span_from(start)}};
  }
  if (at_ident("grants")) {
    advance();
    ShowGrantsStmt stmt;
    if (eat_exact(TokenKind::For)) {
      KELNO_TRY(std::string principal, parse_string_literal());
      stmt.principal = std::move(principal);
    }
    stmt.span = span_from(start);
    return CalStatement{std::move(stmt)};
  }
  return std::unexpected(
      unexpected_here("GRANTS or FORKS", "SHOW GRANTS [FOR \"<principal>\"] | SHOW FORKS", "end of input"));
}

}  // namespace kelno::cal
