#pragma once
// The query a nested statement runs under (a set-operation operand, a
// COALESCE branch, a LET sub-statement): the statement alone, with the
// outer query's WITH options and binding values but none of its pipeline,
// FORMAT, user variables or LET bindings.
#include "cal/ast/query.hpp"

namespace kelno::cal {

CalQuery derived_query(const CalQuery& outer, const CalStatement& statement);

}  // namespace kelno::cal
