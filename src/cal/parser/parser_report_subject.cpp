// REPORT SUBJECT "<id>" [WITH text_mentions]: the subject-access read. It
// takes no reason: it only shows what an erasure would take.
#include <string>

#include "cal/parser/parser.hpp"

namespace kelno::cal {

CalResult<CalStatement> Parser::parse_report_subject() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Report));
  if (!at_ident("SUBJECT")) {
    const std::string hint = "the DSAR read is spelled REPORT SUBJECT \"<id>\" [WITH text_mentions]";
    if (at_end()) return std::unexpected(CalError::unexpected("SUBJECT", "end of input", std::nullopt, hint));
    return std::unexpected(unexpected_here("SUBJECT", hint));
  }
  advance();
  ReportSubjectStmt stmt;
  KELNO_TRY(stmt.subject_id, parse_string_literal());
  // One WITH only; a second one is the dispatcher's.
  if (at(TokenKind::With)) {
    advance();
    if (!at_ident("text_mentions")) {
      return std::unexpected(unexpected_here(
          "text_mentions", "REPORT SUBJECT supports exactly one option: WITH text_mentions", "end of input"));
    }
    advance();
    stmt.text_mentions = true;
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
