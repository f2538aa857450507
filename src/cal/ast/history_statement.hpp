#pragma once
// HISTORY: the version chain of one grain (by hash) or of the grains a WHERE
// selects, or with DIFF the field-by-field difference of two grains. Hash
// texts are the lower-case hex digits of hash literals without "sha256:".
#include <optional>
#include <string>

#include "cal/ast/condition.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

struct HistoryStmt {
  static constexpr StatementKind kind = StatementKind::History;
  std::string hash;  // empty in the WHERE form
  std::optional<WhereClause> where_clause;
  std::optional<std::string> diff_target;
  std::optional<Span> span;
};

}  // namespace kelno::cal
