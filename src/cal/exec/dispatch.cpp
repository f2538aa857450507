// Statement dispatch: names and scopes of the forty statement kinds, the
// caller-scope check and the mapping of store errors to CAL errors.
#include <array>

#include "cal/assemble/assemble_exec.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/forks.hpp"
#include "cal/exec/governance.hpp"
#include "cal/exec/read_statements.hpp"
#include "cal/exec/graph_args.hpp"
#include "cal/exec/single_call.hpp"
#include "cal/exec/write_args.hpp"
#include "cal/exec/write_statements.hpp"

namespace kelno::cal {
namespace {

// One row per statement kind: the name used in messages and payloads, and the caller scope needed
// to run it.
struct KindInfo {
  std::string_view name;
  std::string_view scope;
};

// Indexed by StatementKind.
constexpr std::array<KindInfo, 40> kKinds{{
    {"recall", "read"},          {"set_op", "read"},          {"exists", "read"},
    {"assemble", "read"},        {"history", "read"},         {"explain", "read"},
    {"describe", "read"},        {"batch", "read"},           {"coalesce", "read"},
    {"add", "write"},            {"add_workflow", "write"},   {"supersede", "write"},
    {"supersede_workflow", "write"}, {"accumulate", "write"}, {"revert", "write"},
    {"report_subject", "read"},  {"forget", "admin"},         {"purge", "admin"},
    {"grant", "admin"},          {"revoke", "admin"},         {"show_grants", "read"},
    {"approve", "admin"},        {"reject", "admin"},         {"apply", "admin"},
    {"rollback", "admin"},       {"run_loop", "admin"},       {"remember", "write"},
    {"entity_at", "read"},       {"run_trace", "read"},       {"runs_touching", "read"},
    {"derived_from", "read"},    {"show_forks", "read"},      {"merge", "write"},
    {"related", "read"},         {"novelty", "read"},         {"define_template", "admin"},
    {"drop_template", "admin"},  {"define_query", "admin"},   {"drop_query", "admin"},
    {"run_query", "read"},
}};

// The kind's numeric value is the row number, unchecked. A new kind needs its row at the same
// position; a shifted table would not only misname statements but have check_caller_scope ask for
// the wrong scope.
const KindInfo& kind_info(StatementKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The `statement` text of an unsupported payload: the type name, with a
// space in the two workflow kinds.
std::string unsupported_name(StatementKind kind) {
  // Only these two names are respelled. Others with an underscore, such as run_loop, appear here
  // just as in the table.
  if (kind == StatementKind::AddWorkflow) return "add workflow";
  if (kind == StatementKind::SupersedeWorkflow) return "supersede workflow";
  return std::string(kind_info(kind).name);
}

// An ordinary payload and not an error, so a batch or pipeline around the statement can carry on
// with it.
CalResultPayload not_available(StatementKind kind) {
  return unsupported(unsupported_name(kind),
                     "statement '" + std::string(kind_info(kind).name) + "' is not available in this build");
}

}  // namespace

// Keeps the underscore of the table, "add_workflow", unlike the text made by unsupported_name.
std::string statement_type_name(StatementKind kind) { return std::string(kind_info(kind).name); }

std::string_view required_scope(StatementKind kind) { return kind_info(kind).scope; }

// Passes when any one of the caller's scopes is enough: "admin" covers everything, "write" also
// covers reads, and otherwise the scope must match exactly. A caller with only "write" may run
// recall and add, but forget is refused since it needs "admin". A word that is none of the three
// scopes grants nothing.
CalResult<void> CalExecutor::check_caller_scope(StatementKind kind) const {
  const auto& scopes = config_.scopes;
  // An empty list means an unrestricted caller, so a list must not be emptied in order to take
  // rights away.
  if (scopes.empty()) return {};
  const std::string_view needed = required_scope(kind);
  for (const auto& s : scopes) {
    if (s == "admin" || s == needed || (needed == "read" && s == "write")) return {};
  }
  return std::unexpected(
      CalError(CalErrorKind::InsufficientScope, {statement_type_name(kind), std::string(needed)}));
}

// Finds the authorization code to report: the error's own code if it starts with "AUT-", else the
// first of the four listed codes that its text contains, else its own code unchanged. An error
// with another code whose text mentions AUT-E003 thus yields "AUT-E003".
std::string authz_store_code(const core::KelnoError& error) {
  const std::string_view code = error.code();
  if (code.starts_with("AUT-")) return std::string(code);
  const std::string text = error.to_string();
  // The order of this list decides, not the order in the text: if both AUT-E002 and AUT-E001
  // appear, AUT-E001 is returned.
  for (std::string_view candidate : {"AUT-E001", "AUT-E002", "AUT-E003", "AUT-E004"}) {
    if (text.find(candidate) != std::string::npos) return std::string(candidate);
  }
  return std::string(code);
}

// Chooses the CAL kind by the code alone; the text is not searched, so a refusal wrapped under
// another code stays a StoreError here, unlike in DESCRIBE. Codes without a rule of their own also
// end as StoreError.
CalError map_store_err(const core::KelnoError& error, const std::optional<Span>& span) {
  const std::string_view code = error.code();
  CalErrorKind kind = CalErrorKind::StoreError;
  if (code == "VAL-E001") kind = CalErrorKind::InvalidQuery;
  else if (code == "CRY-E001") kind = CalErrorKind::CryptoError;
  else if (code.starts_with("AUT-E")) kind = CalErrorKind::NotAuthorized;
  CalError out(kind, {error.to_string()}, span);
  // The original code is kept whatever the kind, so callers can still tell apart failures that
  // share StoreError.
  out.set_store_code(std::string(code));
  return out;
}

// The one way in for a statement, top-level or nested. It checks the scope and then hands the
// matching alternative of the node to its handler. std::get throws if kind() and the alternative
// held by the node ever disagree, so the two have to stay in step.
CalResult<CalResultPayload> CalExecutor::execute_statement(const CalStatement& statement,
                                                           const CalStoreFacade& facade, const CalQuery& query,
                                                           std::vector<std::string>& warnings) const {
  const StatementKind kind = statement.kind();
  // Comes before any handler, so a refused statement has touched nothing. BATCH and COALESCE need
  // only "read" themselves, but they send their entries and branches back through this function,
  // where a nested write is checked for "write".
  KELNO_TRY_VOID(check_caller_scope(kind));
  switch (kind) {
    case StatementKind::Recall:
      return execute_recall(std::get<RecallStmt>(statement.node), facade, query, warnings);
    case StatementKind::Revert:
      // Answers with a payload, not an error, and changes nothing in the store. The scope check
      // has already run, so a caller limited to "read" gets the scope error instead.
      return unsupported("revert",
                         "Tier 1 REVERT semantics are not yet defined. Use EXPLAIN to preview without execution.");
    case StatementKind::ShowForks:
      return show_forks(facade);
    case StatementKind::Related:
      return execute_related(related_args(std::get<RelatedStmt>(statement.node)), facade);
    case StatementKind::Novelty:
      return execute_novelty(novelty_args(std::get<NoveltyStmt>(statement.node)), facade);
    case StatementKind::EntityAt:
      return execute_entity_at(entity_at_args(std::get<EntityAtStmt>(statement.node)), facade);
    case StatementKind::DerivedFrom: {
      const auto& derived = std::get<DerivedFromStmt>(statement.node);
      return execute_derived_from(derived.hash, derived.span, facade);
    }
    case StatementKind::RunTrace: {
      const auto& trace = std::get<RunTraceStmt>(statement.node);
      return execute_run_trace(RunTraceArgs{trace.run_id, trace.limit}, facade);
    }
    case StatementKind::RunsTouching: {
      const auto& touching = std::get<RunsTouchingStmt>(statement.node);
      return execute_runs_touching(touching.hash, touching.depth, touching.span, facade);
    }
    case StatementKind::Add:
      // The config goes along with the write because a fixed namespace is stamped on every ADD.
      return execute_add(add_args(std::get<AddStmt>(statement.node)), facade, config_, warnings);
    case StatementKind::AddWorkflow:
      return execute_add_workflow(add_workflow_args(std::get<AddWorkflowStmt>(statement.node)), facade, config_,
                                  warnings);
    case StatementKind::Supersede:
      return execute_supersede(supersede_args(std::get<SupersedeStmt>(statement.node)), facade, config_);
    case StatementKind::SupersedeWorkflow:
      return execute_supersede_workflow(supersede_workflow_args(std::get<SupersedeWorkflowStmt>(statement.node)),
                                        facade, config_);
    case StatementKind::Accumulate:
      return execute_accumulate(accumulate_args(std::get<AccumulateStmt>(statement.node)), facade, config_);
    case StatementKind::Merge:
      return execute_merge(merge_args(std::get<MergeStmt>(statement.node)), facade, config_);
    case StatementKind::Remember:
      return execute_remember(remember_args(std::get<RememberStmt>(statement.node)), facade, config_);
    case StatementKind::Forget:
      return execute_forget(forget_args(std::get<ForgetStmt>(statement.node)), facade, config_);
    case StatementKind::Purge:
      return execute_purge(purge_args(std::get<PurgeStmt>(statement.node)), facade, config_);
    case StatementKind::ReportSubject:
      return execute_report_subject(report_subject_args(std::get<ReportSubjectStmt>(statement.node)), facade);
    case StatementKind::Assemble:
      // Handlers that take *this can read the executor's settings or run further statements under
      // the same config.
      return execute_assemble(*this, std::get<AssembleStmt>(statement.node), facade, query, warnings);
    case StatementKind::SetOp:
      return execute_set_op(*this, std::get<SetOpStmt>(statement.node), facade, query, warnings);
    case StatementKind::Exists:
      return execute_exists(*this, std::get<ExistsStmt>(statement.node), facade, query, warnings);
    case StatementKind::History:
      return execute_history(*this, std::get<HistoryStmt>(statement.node), facade, query, warnings);
    case StatementKind::Explain:
      // The inner statement is passed with just the pipeline, not with the whole query.
      return execute_explain(*this, *std::get<ExplainStmt>(statement.node).inner, facade, query.pipeline);
    case StatementKind::Describe:
      return execute_describe(*this, std::get<DescribeStmt>(statement.node), facade);
    case StatementKind::Batch:
      // No query is passed, since each entry brings its own pipeline, WITH options, FORMAT and
      // user variables.
      return execute_batch(*this, std::get<BatchStmt>(statement.node), facade, warnings);
    case StatementKind::Coalesce:
      return execute_coalesce(*this, std::get<CoalesceStmt>(statement.node), facade, query, warnings);
    case StatementKind::DefineTemplate:
      return execute_define_template(std::get<DefineTemplateStmt>(statement.node), facade);
    case StatementKind::DropTemplate:
      return execute_drop_template(*this, std::get<DropTemplateStmt>(statement.node), facade);
    case StatementKind::Grant:
      return execute_grant(*this, std::get<GrantStmt>(statement.node), facade);
    case StatementKind::Revoke:
      return execute_revoke(*this, std::get<RevokeStmt>(statement.node), facade);
    case StatementKind::ShowGrants:
      return execute_show_grants(std::get<ShowGrantsStmt>(statement.node), facade);
    case StatementKind::Approve:
      // The four decisions on a recommendation share one handler, which gets the kind as well as
      // the body so that it can tell them apart.
      return execute_decision(*this, kind, std::get<ApproveStmt>(statement.node).body, facade);
    case StatementKind::Reject:
      return execute_decision(*this, kind, std::get<RejectStmt>(statement.node).body, facade);
    case StatementKind::ApplyRec:
      return execute_decision(*this, kind, std::get<ApplyRecStmt>(statement.node).body, facade);
    case StatementKind::RollbackRec:
      return execute_decision(*this, kind, std::get<RollbackRecStmt>(statement.node).body, facade);
    case StatementKind::RunLoop:
      return execute_run_loop(*this, std::get<RunLoopStmt>(statement.node), facade);
    case StatementKind::DefineQuery:
      return execute_define_query(std::get<DefineQueryStmt>(statement.node), facade);
    case StatementKind::DropQuery:
      return execute_drop_query(*this, std::get<DropQueryStmt>(statement.node), facade);
    case StatementKind::RunQuery: {
      // Only the payload of the staged run is returned from here; a failure to run the saved query
      // leaves through KELNO_TRY.
      KELNO_TRY(Staged run, run_query_staged(std::get<RunQueryStmt>(statement.node), facade, query, false, warnings));
      return std::move(run.payload);
    }
  }
  // Each kind in kKinds has its case above, so this answers only for a kind that is added without
  // one.
  return not_available(kind);
}

}  // namespace kelno::cal
