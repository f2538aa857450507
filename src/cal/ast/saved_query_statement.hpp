#pragma once
// DEFINE QUERY, DROP QUERY and RUN "name"(...). A saved query keeps its body
// as the CAL text written between its braces, not as a tree: the text is
// parsed again, with its parameters bound, whenever the query runs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/ast/value.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

struct DefineQueryStmt {
  static constexpr StatementKind kind = StatementKind::DefineQuery;
  std::string name;
  std::optional<std::string> description;
  std::vector<QueryParam> params;
  std::string body;
  std::optional<Span> span;
};

struct DropQueryStmt {
  static constexpr StatementKind kind = StatementKind::DropQuery;
  std::string name;
  std::optional<Span> span;
};

struct RunQueryStmt {
  static constexpr StatementKind kind = StatementKind::RunQuery;
  std::string name;
  // Parameter name (without "$") and value, in written order; a name may
  // repeat, the later one wins when bound.
  std::vector<std::pair<std::string, Value>> bindings;
  std::optional<Span> span;
};

}  // namespace kelno::cal
