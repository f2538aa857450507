/*
 * Keeps the statement kinds and their JSON tags in one macro list, expanded here into the enum and
 * in statement.cpp into the table that statement_tag indexes by enum value, so both share one
 * order.
 */
#pragma once
// StatementKind: the forty CAL statement kinds, in a fixed order, with the
// JSON tag of each (the value under "kind").
#include <cstdint>
#include <string_view>

namespace kelno::cal {

// Position gives the number: Recall is 0, History 4, RunQuery 39. The tag table in statement_tag
// has a fixed size of 40, so one more entry fails to compile until that size grows. StatementNode
// lists its alternatives in another order (HistoryStmt is at 17), so its index() must not be cast
// to a StatementKind.
#define KELNO_CAL_STATEMENT_KINDS(X)                                                         \
  X(Recall, "recall") X(SetOp, "set_op") X(Exists, "exists") X(Assemble, "assemble")        \
  X(History, "history") X(Explain, "explain") X(Describe, "describe") X(Batch, "batch")     \
  X(Coalesce, "coalesce") X(Add, "add") X(AddWorkflow, "add_workflow")                      \
  X(Supersede, "supersede") X(SupersedeWorkflow, "supersede_workflow")                      \
  X(Accumulate, "accumulate") X(Revert, "revert") X(ReportSubject, "report_subject")        \
  X(Forget, "forget") X(Purge, "purge") X(Grant, "grant") X(Revoke, "revoke")               \
  X(ShowGrants, "show_grants") X(Approve, "approve") X(Reject, "reject")                    \
  X(ApplyRec, "apply_rec") X(RollbackRec, "rollback_rec") X(RunLoop, "run_loop")            \
  X(Remember, "remember") X(EntityAt, "entity_at") X(RunTrace, "run_trace")                 \
  X(RunsTouching, "runs_touching") X(DerivedFrom, "derived_from") X(ShowForks, "show_forks") \
  X(Merge, "merge") X(Related, "related") X(Novelty, "novelty")                             \
  X(DefineTemplate, "define_template") X(DropTemplate, "drop_template")                     \
  X(DefineQuery, "define_query") X(DropQuery, "drop_query") X(RunQuery, "run_query")

enum class StatementKind : std::uint8_t {
#define KELNO_CAL_STATEMENT_ENUM(kind, tag) kind,
  KELNO_CAL_STATEMENT_KINDS(KELNO_CAL_STATEMENT_ENUM)
#undef KELNO_CAL_STATEMENT_ENUM
};

std::string_view statement_tag(StatementKind kind);

}  // namespace kelno::cal
