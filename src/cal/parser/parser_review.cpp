// APPROVE, REJECT, APPLY and ROLLBACK: a recommendation hash and a required
// reason, nothing else.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Reads the four review statements along one path: the parse_ methods pass in a keyword and a
// statement type, parse_governance_body consumes keyword, hash and reason in that order, and
// read_decision wraps the result. A missing reason clause is refused before a string is looked
// for. The span is copied out before the body is moved into the statement.
template <class Stmt>
CalResult<CalStatement> read_decision(Parser& p, TokenKind keyword) {
  KELNO_TRY(GovernanceStmt body, p.parse_governance_body(keyword));
  const std::optional<Span> span = body.span;
  return CalStatement{Stmt{std::move(body), span}};
}

}  // namespace

CalResult<GovernanceStmt> Parser::parse_governance_body(TokenKind keyword) {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(keyword));
  GovernanceStmt body;
  KELNO_TRY(body.hash, parse_hash_literal());
  // Either word opens the clause, and no length limit is applied to the reason here.
  if (!at(TokenKind::Because) && !at(TokenKind::Reason)) {
    return std::unexpected(CalError(CalErrorKind::MissingReason, {}, current_span()));
  }
  advance();
  KELNO_TRY(body.reason, parse_string_literal());
  body.span = span_from(start);
  return body;
}

CalResult<CalStatement> Parser::parse_approve() { return read_decision<ApproveStmt>(*this, TokenKind::Approve); }
CalResult<CalStatement> Parser::parse_reject() { return read_decision<RejectStmt>(*this, TokenKind::Reject); }
CalResult<CalStatement> Parser::parse_apply() { return read_decision<ApplyRecStmt>(*this, TokenKind::Apply); }
CalResult<CalStatement> Parser::parse_rollback() {
  return read_decision<RollbackRecStmt>(*this, TokenKind::Rollback);
}

}  // namespace kelno::cal
