// SHOW FORKS. SHOW GRANTS shares the keyword and is refused by name until
// its reader exists.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

constexpr std::string_view kShowHint = "SHOW GRANTS [FOR \"<principal>\"] | SHOW FORKS";

}  // namespace

CalResult<CalStatement> Parser::parse_show() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Show));
  if (at_ident("forks")) {
    advance();
    return CalStatement{ShowForksStmt{span_from(start)}};
  }
  if (at_ident("grants")) {
    return std::unexpected(CalError(CalErrorKind::InvalidQuery, {"SHOW GRANTS statements are not supported yet"}, start));
  }
  return std::unexpected(unexpected_here("GRANTS or FORKS", std::string(kShowHint), "end of input"));
}

}  // namespace kelno::cal
