#pragma once
// Which statements of a saved query stay inside the namespace a run's
// memory read is bound to.
//
// The read's executor confines every recall it makes to that namespace, so
// RECALL, EXISTS and HISTORY ... WHERE (which look grains up through a
// recall) cannot see another one, nor can UNION, COALESCE, BATCH and an
// ASSEMBLE of subqueries when all they nest is of that kind. The other
// reading statements take their grains by address, by entity or from the
// whole memory (HISTORY or EXISTS of a hash, ASSEMBLE FROM addresses,
// ENTITY AT, RELATED, DESCRIBE, EXPLAIN, the run and fork views): a run's
// read refuses them rather than let a body read past its namespace.
#include <optional>
#include <string>

#include "cal/ast/query.hpp"

namespace kelno::run::memread {

// The statement-type name of the first statement (the main one, nested ones,
// then those of LET) that could read outside the confined namespace, or none.
std::optional<std::string> unconfined_statement(const cal::CalQuery& query);

}  // namespace kelno::run::memread
