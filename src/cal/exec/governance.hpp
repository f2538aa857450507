#pragma once
// Executors of the rights statements and of the reviewer's decisions on a
// recommendation (these need the executor's governance host; without one
// they answer "unsupported" with the not-wired text).
#include "cal/ast/statement.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

class CalExecutor;

CalResult<CalResultPayload> execute_grant(const CalExecutor& executor, const GrantStmt& stmt,
                                          const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_revoke(const CalExecutor& executor, const RevokeStmt& stmt,
                                           const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_show_grants(const ShowGrantsStmt& stmt, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_define_template(const DefineTemplateStmt& stmt, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_drop_template(const CalExecutor& executor, const DropTemplateStmt& stmt,
                                                  const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_decision(const CalExecutor& executor, StatementKind kind,
                                             const GovernanceStmt& stmt, const CalStoreFacade& facade);

}  // namespace kelno::cal
