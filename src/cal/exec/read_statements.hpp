#pragma once
// Executors of the read statements that are not RECALL: EXISTS, the set
// operations, COALESCE, HISTORY (and DIFF), DESCRIBE, BATCH and EXPLAIN.
// Each runs on the calling thread against the borrowed facade and appends
// its runtime warnings to `warnings`.
#include <string>
#include <vector>

#include "cal/ast/query.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

class CalExecutor;

// The executor's configured namespace and user confine `params`; the
// returned residual also checks every constraint the facade does not apply
// itself, so an answer never comes from a grain outside them.
std::optional<Condition> confine_recall(const CalExecutor& executor, const CalStoreFacade& facade,
                                        RecallParams& params, std::optional<Condition> residual);

// The hash literal of a WHERE that is exactly `hash = sha256:...`: EXISTS
// answers it by address, without a recall.
const std::string* hash_equality(const Condition& c);

CalResult<CalResultPayload> execute_exists(const CalExecutor& executor, const ExistsStmt& stmt,
                                           const CalStoreFacade& facade, const CalQuery& query,
                                           std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_set_op(const CalExecutor& executor, const SetOpStmt& stmt,
                                           const CalStoreFacade& facade, const CalQuery& query,
                                           std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_coalesce(const CalExecutor& executor, const CoalesceStmt& stmt,
                                             const CalStoreFacade& facade, const CalQuery& query,
                                             std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_history(const CalExecutor& executor, const HistoryStmt& stmt,
                                            const CalStoreFacade& facade, const CalQuery& query,
                                            std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_describe(const CalExecutor& executor, const DescribeStmt& stmt,
                                             const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_batch(const CalExecutor& executor, const BatchStmt& stmt,
                                          const CalStoreFacade& facade, std::vector<std::string>& warnings);
// The plan of `statement` under the outer query's pipeline; reads nothing.
payload::Explain execute_explain(const CalExecutor& executor, const CalStatement& statement,
                                 const CalStoreFacade& facade, const std::vector<PipelineStage>& pipeline);

}  // namespace kelno::cal
