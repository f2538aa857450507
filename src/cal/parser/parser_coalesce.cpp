// COALESCE: a parenthesised list of 2 to 5 statements, or braced statements
// joined by OR with an optional ELSE (no count limit there).
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

constexpr std::size_t kMinBranches = 2;
constexpr std::size_t kMaxBranches = 5;

}  // namespace

CalResult<CalStatement> Parser::parse_coalesce() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Coalesce));
  CoalesceStmt stmt;
  // The braced form needs at least one statement and has no upper limit. ELSE is matched as a
  // plain word, not as a keyword token, and is accepted once, after the last OR branch.
  if (at(TokenKind::LBrace)) {
    do {
      KELNO_TRY(CalStatement branch, parse_brace_statement());
      // parse_brace_statement has just returned, so pos_ - 1 is the last token it consumed.
      // Branches in the parenthesised form carry no such span.
      stmt.branches.push_back(CoalesceBranch{tokens_[pos_ - 1].span, std::move(branch)});
    } while (eat_exact(TokenKind::Or));
    if (at_ident("else")) {
      advance();
      KELNO_TRY(CalStatement fallback, parse_brace_statement());
      stmt.else_branch = Box<CalStatement>(std::move(fallback));
    }
  } else {
    KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
    // parse_statement can lead back to this function, so the nesting level is raised around the
    // list; enter_level can refuse to go deeper.
    KELNO_TRY_VOID(enter_level());
    // Tolerates a trailing comma. An empty list skips the loop and is refused below as "0
    // branches".
    while (!at_end() && !at(TokenKind::RParen)) {
      KELNO_TRY(CalStatement branch, parse_statement());
      stmt.branches.push_back(CoalesceBranch{std::nullopt, std::move(branch)});
      if (!eat_exact(TokenKind::Comma)) break;
    }
    leave_level();
    KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
    const std::size_t n = stmt.branches.size();
    if (n < kMinBranches) {
      return std::unexpected(CalError::unexpected(
          "at least " + std::to_string(kMinBranches) + " branches in COALESCE(...)", std::to_string(n) + " branches",
          start, "COALESCE requires 2-5 RECALL branches."));
    }
    if (n > kMaxBranches) {
      return std::unexpected(
          CalError(CalErrorKind::TooManyCoalesceBranches, {std::to_string(n), std::to_string(kMaxBranches)}, start));
    }
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
