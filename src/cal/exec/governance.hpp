#pragma once
// Executors of the rights statements, of the saved-query and template
// definitions, and of RUN LOOP and the reviewer's decisions on a
// recommendation (these need the executor's governance host; without one
// they answer "unsupported" with the not-wired text).
#include "cal/ast/statement.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

class CalExecutor;

// The answer of a destructive statement on an executor that does not allow
// them.
inline constexpr std::string_view kDestructiveDisabled =
    "Destructive operations are disabled here: a run's or a trigger's CAL cannot forget, purge or drop; "
    "run the statement through the handle's cal().";

CalResult<CalResultPayload> execute_grant(const CalExecutor& executor, const GrantStmt& stmt,
                                          const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_revoke(const CalExecutor& executor, const RevokeStmt& stmt,
                                           const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_show_grants(const ShowGrantsStmt& stmt, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_define_template(const DefineTemplateStmt& stmt, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_drop_template(const CalExecutor& executor, const DropTemplateStmt& stmt,
                                                  const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_define_query(const DefineQueryStmt& stmt, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_drop_query(const CalExecutor& executor, const DropQueryStmt& stmt,
                                               const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_run_loop(const CalExecutor& executor, const RunLoopStmt& stmt,
                                             const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_decision(const CalExecutor& executor, StatementKind kind,
                                             const GovernanceStmt& stmt, const CalStoreFacade& facade);

}  // namespace kelno::cal
