// DEFINE QUERY: a name, an optional parameter list, an optional description
// and the body between braces, kept as the text written there.
#include "cal/parser/parser.hpp"
#include "cal/present/query_registry.hpp"

namespace kelno::cal {

// Stores a named query as text instead of a parsed statement: parameter defaults are parsed into
// values, but the body is scanned for its closing brace, rebuilt as text and passed to
// validate_query_body. Name, parameter count and body size are checked as each part is read, so
// the first breach ends the parse. The reader has to start on DEFINE, where parse_define leaves
// the cursor.
CalResult<std::vector<QueryParam>> Parser::parse_query_param_decls() {
  KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
  std::vector<QueryParam> params;
  // An empty () is accepted. After a comma the loop demands another $name, so ($a,) fails on the
  // closing parenthesis.
  if (eat_exact(TokenKind::RParen)) return params;
  for (;;) {
    if (!at(TokenKind::Parameter)) {
      return std::unexpected(CalError::unexpected("parameter name ($name)",
                                                  at_end() ? "end of input" : current()->token.description(),
                                                  current_span(),
                                                  "Parameter declarations use $name syntax, e.g. ($user, $limit = 10)"));
    }
    QueryParam param;
    KELNO_TRY(param.name, parse_parameter());
    // The default may be any form parse_value reads, arrays included; without = it stays unset.
    if (eat_exact(TokenKind::Eq)) {
      KELNO_TRY(Value v, parse_value());
      param.default_value = std::move(v);
    }
    params.push_back(std::move(param));
    if (eat_exact(TokenKind::RParen)) return params;
    KELNO_TRY_VOID(expect_exact(TokenKind::Comma));
  }
}

CalResult<CalStatement> Parser::parse_define_query() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Define));
  KELNO_TRY_VOID(expect_exact(TokenKind::Query));
  DefineQueryStmt stmt;
  KELNO_TRY(stmt.name, parse_string_literal());
  if (!QueryRegistry::is_valid_name(stmt.name)) {
    return std::unexpected(CalError(CalErrorKind::InvalidTemplateName, {stmt.name}, current_span()));
  }
  if (at(TokenKind::LParen)) {
    KELNO_TRY(stmt.params, parse_query_param_decls());
    // Checked after the whole list is read, so the error can report the full count.
    if (stmt.params.size() > kMaxQueryParams) {
      return std::unexpected(CalError(CalErrorKind::TooManyQueryParams,
                                      {std::to_string(stmt.params.size()), std::to_string(kMaxQueryParams)},
                                      current_span()));
    }
  }
  if (at_ident("DESCRIPTION")) {
    advance();
    KELNO_TRY(std::string text, parse_string_literal());
    stmt.description = std::move(text);
  }
  KELNO_TRY_VOID(expect_exact(TokenKind::As));
  KELNO_TRY_VOID(expect_exact(TokenKind::LBrace));
  const std::size_t body_start = pos();
  // Braces inside string literals and section tokens are not brace tokens,
  // so counting tokens finds the brace that closes the body.
  std::size_t depth = 1;
  while (!at_end()) {
    if (at(TokenKind::LBrace)) ++depth;
    // The opening brace is already counted, so for { a { b } } depth runs 1, 2, 1, 0. The loop
    // stops on the closing brace, not past it.
    if (at(TokenKind::RBrace) && --depth == 0) break;
    advance();
  }
  if (at_end()) {
    return std::unexpected(
        CalError::unexpected("closing '}' for DEFINE QUERY body", "end of input", kDefaultSpan));
  }
  // Called before the closing brace is consumed, as only the start of the body is passed in.
  stmt.body = reconstruct_body_text(body_start);
  if (stmt.body.size() > kMaxQueryBodyBytes) {
    return std::unexpected(CalError(CalErrorKind::QueryBodyTooLarge,
                                    {std::to_string(stmt.body.size()), std::to_string(kMaxQueryBodyBytes)}, start));
  }
  KELNO_TRY_VOID(validate_query_body(stmt.body, start));
  advance();  // the closing brace
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
