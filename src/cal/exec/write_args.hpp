#pragma once
// The executor operands of each write statement, taken from its tree node.
// Spans of the statement stay (errors point at it); the spans of single
// assignments and delta operations are dropped.
#include "cal/ast/write_statement.hpp"
#include "cal/exec/statement_args.hpp"

namespace kelno::cal {

AddArgs add_args(const AddStmt& s);
AddWorkflowArgs add_workflow_args(const AddWorkflowStmt& s);
SupersedeArgs supersede_args(const SupersedeStmt& s);
SupersedeWorkflowArgs supersede_workflow_args(const SupersedeWorkflowStmt& s);
AccumulateArgs accumulate_args(const AccumulateStmt& s);
MergeArgs merge_args(const MergeStmt& s);
RememberArgs remember_args(const RememberStmt& s);
ForgetArgs forget_args(const ForgetStmt& s);
PurgeArgs purge_args(const PurgeStmt& s);
ReportSubjectArgs report_subject_args(const ReportSubjectStmt& s);

}  // namespace kelno::cal
