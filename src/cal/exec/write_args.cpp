/*
 * Maps parsed write statements to the operand structs that the executor functions take. The
 * converters check nothing and reach no store; validation and defaults come later, in execution.
 * Most structs are filled by position, so the order of the initializers must follow the order of
 * the struct's members.
 */
#include "cal/exec/write_args.hpp"

#include "cal/ast/box.hpp"

namespace kelno::cal {
namespace {

// Order and repeated names are kept. Execution assigns the pairs one by one into a JSON object, so
// the last value of a repeated name wins there.
FieldValues field_values(const std::vector<FieldAssignment>& items) {
  FieldValues out;
  out.reserve(items.size());
  for (const auto& a : items) out.emplace_back(a.field, a.value);
  return out;
}

std::vector<WorkflowEdge> workflow_edges(const std::vector<GraphEdge>& edges) {
  std::vector<WorkflowEdge> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back(WorkflowEdge{e.src, e.dst, e.cond, e.repeat});
  return out;
}

// The hash is passed on without a prefix; workflow_fields puts "sha256:" before it.
std::vector<std::pair<std::string, std::string>> workflow_bindings(const std::vector<BindClause>& bindings) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) out.emplace_back(b.node, b.hash);
  return out;
}

}  // namespace

// Carries both the field list and the body; execute_add goes by the body whenever there is one.
AddArgs add_args(const AddStmt& s) {
  return AddArgs{s.grain_type, field_values(s.fields), s.reason, s.with_options, s.span, s.body};
}

AddWorkflowArgs add_workflow_args(const AddWorkflowStmt& s) {
  return AddWorkflowArgs{s.name, s.nodes, workflow_edges(s.edges), workflow_bindings(s.bindings),
                         s.reason, s.with_options, s.span};
}

SupersedeArgs supersede_args(const SupersedeStmt& s) {
  return SupersedeArgs{s.hash, field_values(s.set_clauses), s.reason, s.span, s.grain_type, s.body};
}

SupersedeWorkflowArgs supersede_workflow_args(const SupersedeWorkflowStmt& s) {
  return SupersedeWorkflowArgs{s.hash, s.nodes, workflow_edges(s.edges), workflow_bindings(s.bindings), s.reason,
                               s.span};
}

AccumulateArgs accumulate_args(const AccumulateStmt& s) {
  AccumulateArgs out;
  out.grain_type = s.grain_type;
  // Both branches must return AccumulateTarget itself, since std::visit needs one common result
  // type.
  out.target = std::visit(overloaded{
                              [](const AccumulateHashTarget& t) { return AccumulateTarget{t.hash}; },
                              [](const AccumulateTipTarget& t) {
                                return AccumulateTarget{AccumulateHead{t.subject, t.relation, t.namespace_name}};
                              },
                          },
                          s.target);
  for (const auto& op : s.add_ops) out.add_ops.emplace_back(op.field, op.delta);
  out.set_ops = field_values(s.set_ops);
  out.reason = s.reason;
  out.span = s.span;
  return out;
}

MergeArgs merge_args(const MergeStmt& s) {
  // Subject, relation and object sit side by side, so swapping two of them could compile
  // unnoticed.
  return MergeArgs{s.subject, s.relation, s.object, s.confidence, s.reason, s.span};
}

RememberArgs remember_args(const RememberStmt& s) {
  return RememberArgs{s.content, s.session_id, s.role, s.run_id, s.span};
}

ForgetArgs forget_args(const ForgetStmt& s) {
  ForgetArgs out;
  // Three target types shrink to a kind and a text. Both must be set together, because
  // execute_forget reads the text as a hash, a user or a scope according to the kind.
  std::visit(overloaded{
                 [&](const ForgetHashTarget& t) { out.kind = ForgetKind::Hash; out.target = t.hash; },
                 [&](const ForgetUserTarget& t) { out.kind = ForgetKind::User; out.target = t.user_id; },
                 [&](const ForgetScopeTarget& t) { out.kind = ForgetKind::Scope; out.target = t.scope; },
             },
             s.target);
  out.reason = s.reason;
  out.text_mentions = s.text_mentions;
  out.override_hold = s.override_hold;
  out.span = s.span;
  return out;
}

PurgeArgs purge_args(const PurgeStmt& s) {
  return PurgeArgs{s.min_age_days, s.namespace_name, s.limit, s.grain_type, s.reason, s.span};
}

ReportSubjectArgs report_subject_args(const ReportSubjectStmt& s) { return {s.subject_id, s.text_mentions}; }

}  // namespace kelno::cal
