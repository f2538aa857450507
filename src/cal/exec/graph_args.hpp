#pragma once
// The operands of RELATED, NOVELTY and ENTITY ... AT, from their statements.
#include "cal/ast/graph_statement.hpp"
#include "cal/exec/statement_args.hpp"

namespace kelno::cal {

RelatedArgs related_args(const RelatedStmt& s);
NoveltyArgs novelty_args(const NoveltyStmt& s);
EntityAtArgs entity_at_args(const EntityAtStmt& s);

}  // namespace kelno::cal
