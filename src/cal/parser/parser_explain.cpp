// EXPLAIN wraps any statement that has an execution plan; introspection and
// registry statements have none and are refused here.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

std::optional<std::string_view> planless_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::Describe: return "DESCRIBE";
    case StatementKind::DefineTemplate: return "DEFINE TEMPLATE";
    case StatementKind::DropTemplate: return "DROP TEMPLATE";
    case StatementKind::DefineQuery: return "DEFINE QUERY";
    case StatementKind::DropQuery: return "DROP QUERY";
    default: return std::nullopt;
  }
}

}  // namespace

CalResult<CalStatement> Parser::parse_explain() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Explain));
  KELNO_TRY(CalStatement inner, parse_statement());
  if (auto name = planless_name(inner.kind())) {
    return std::unexpected(CalError::unexpected(
        "RECALL, ASSEMBLE, set operation, ADD, SUPERSEDE, REVERT, BATCH, or COALESCE",
        std::string(*name) + " statement", start,
        "EXPLAIN may only wrap statements that produce an execution plan."));
  }
  return CalStatement{ExplainStmt{std::move(inner), span_from(start)}};
}

}  // namespace kelno::cal
