// EXISTS: a hash or a parameter names one grain; otherwise a grain type with
// an optional ABOUT and then an optional WHERE.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

WhereClause hash_equality(Value value) {
  return WhereClause{std::nullopt, Condition{ComparisonCond{"hash", Comparator::Eq, std::move(value)}, std::nullopt}};
}

}  // namespace

CalResult<CalStatement> Parser::parse_exists() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Exists));
  ExistsStmt stmt;
  if (at(TokenKind::HashLiteral)) {
    KELNO_TRY(std::string hash, parse_hash_literal());
    stmt.where_clause = hash_equality(Value::hash(std::move(hash)));
  } else if (at(TokenKind::Parameter)) {
    KELNO_TRY(std::string name, parse_parameter());
    stmt.where_clause = hash_equality(Value::parameter(std::move(name)));
  } else {
    KELNO_TRY(stmt.grain_type, parse_grain_type_plural());
    if (at(TokenKind::About)) {
      const Span about = current_span();
      advance();
      KELNO_TRY(std::string text, parse_string_literal());
      stmt.about = AboutClause{about, std::move(text)};
    }
    KELNO_TRY(stmt.where_clause, parse_where_clause());
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
