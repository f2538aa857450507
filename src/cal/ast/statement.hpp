#pragma once
// CalStatement: one CAL statement. The forty kinds are numbered in
// StatementKind; the kinds whose readers exist are alternatives of the
// variant, and new kinds slot in as new alternatives (JSON tag key "kind").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cal/ast/box.hpp"
#include "cal/ast/condition.hpp"
#include "cal/ast/describe_statement.hpp"
#include "cal/ast/format_clause.hpp"
#include "cal/ast/governance_statement.hpp"
#include "cal/ast/graph_statement.hpp"
#include "cal/ast/grain_type_name.hpp"
#include "cal/ast/history_statement.hpp"
#include "cal/ast/pipeline_stage.hpp"
#include "cal/ast/saved_query_statement.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/ast/template_statement.hpp"
#include "cal/ast/with_option.hpp"
#include "cal/ast/write_statement.hpp"
#include "cal/span.hpp"

namespace kelno::cal {


struct CalStatement;

// A WITH VARS block. Kept sorted so that every written form, hashed ones
// included, is the same in every process.
using UserVars = std::map<std::string, std::string>;

struct AboutClause { std::optional<Span> span; std::string text; };
struct LikeClause { std::optional<Span> span; std::string text; };
struct RecentClause { std::optional<Span> span; std::uint64_t count = 0; };
struct SinceClause { std::optional<Span> span; std::string expression; };
struct UntilClause { std::optional<Span> span; std::string expression; };
struct BetweenClause { std::optional<Span> span; std::string start; std::string end; };
struct ContradictionsClause { std::optional<Span> span; std::optional<Box<CalStatement>> inner; };

struct RecallStmt {
  static constexpr StatementKind kind = StatementKind::Recall;
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<AboutClause> about;
  std::optional<WhereClause> where_clause;
  std::optional<RecentClause> recent;
  std::optional<SinceClause> since;
  std::optional<UntilClause> until;
  std::optional<LikeClause> like;
  std::optional<BetweenClause> between;
  std::optional<ContradictionsClause> contradictions;
  std::optional<std::uint64_t> limit;
  std::optional<FormatClause> as_format;
  std::optional<Span> span;
};

// The origin of an ASSEMBLE source's grains.
struct QuerySource { static constexpr std::string_view tag = "query"; Box<RecallStmt> recall; };
struct ParameterSource { static constexpr std::string_view tag = "parameter"; std::string name; };
struct HashesSource { static constexpr std::string_view tag = "hashes"; std::vector<std::string> hashes; };
// The parameter source comes first so that a statement's default source
// needs no initializer: a member initializer building a variant has every
// includer compile the variant's constructors and destructors.
using Source = std::variant<ParameterSource, QuerySource, HashesSource>;

enum class SetOperator : std::uint8_t { Union, Intersect, Except };
std::string_view set_operator_name(SetOperator op);

struct SetOpStmt {
  static constexpr StatementKind kind = StatementKind::SetOp;
  SetOperator op = SetOperator::Union;
  std::vector<CalStatement> operands;
  std::optional<Span> span;
};

struct ExplainStmt {
  static constexpr StatementKind kind = StatementKind::Explain;
  Box<CalStatement> inner;
  std::optional<Span> span;
};

struct ExistsStmt {
  static constexpr StatementKind kind = StatementKind::Exists;
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<WhereClause> where_clause;
  std::optional<AboutClause> about;
  std::optional<Span> span;
};

struct CoalesceBranch {
  std::optional<Span> span;
  Box<CalStatement> query;
};

struct CoalesceStmt {
  static constexpr StatementKind kind = StatementKind::Coalesce;
  GrainTypePlural grain_type = GrainTypePlural::All;
  std::optional<WhereClause> where_clause;
  std::vector<CoalesceBranch> branches;
  std::optional<Box<CalStatement>> else_branch;
  std::optional<Span> span;
};

// A statement with the trailing clauses that may follow it.
struct BatchEntry {
  Box<CalStatement> statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  UserVars user_vars;
};

struct BatchStmt {
  static constexpr StatementKind kind = StatementKind::Batch;
  std::vector<BatchEntry> statements;
  std::optional<std::vector<std::pair<std::string, BatchEntry>>> labeled;
  std::optional<Span> span;
};

struct NamedSource {
  std::string label;
  Box<CalStatement> query;
  std::optional<std::string> literal;
  bool pinned = false;
  std::vector<WithOption> with_options;
  std::vector<PipelineStage> pipeline;
  std::optional<Span> span;
};

struct PrioritySpec { std::string label; double weight = 0.0; std::optional<Span> span; };

enum class BudgetUnit : std::uint8_t { Tokens, Grains };
// `unit_written` tells a bare `BUDGET n` (a grain count for one source)
// from one that names its unit; it is not part of the JSON form.
struct BudgetSpec {
  std::uint32_t tokens = 0;
  BudgetUnit unit = BudgetUnit::Tokens;
  std::optional<Span> span;
  bool unit_written = false;
};

struct AssembleDedup { std::optional<std::string> field; };
using AssembleWithOption = std::variant<AssembleDedup>;

struct AssembleStmt {
  static constexpr StatementKind kind = StatementKind::Assemble;
  std::string topic;
  Source from;  // a parameter source with no name
  std::optional<WhereClause> where_clause;
  std::optional<std::string> context_name;
  std::optional<std::vector<NamedSource>> sources;
  std::optional<BudgetSpec> budget;
  std::optional<std::vector<PrioritySpec>> priority;
  std::optional<FormatClause> format;
  std::optional<std::string> for_whom;
  std::vector<AssembleWithOption> assemble_with;
  std::vector<WithOption> with_options;
  bool streaming = false;
  std::optional<Span> span;
};

// The statement variant. Copying, moving and destroying forty alternatives
// is a large amount of code; it is compiled once, in statement.cpp, instead of
// in every unit that holds a statement.
class StatementNode : public std::variant<RecallStmt, SetOpStmt, ExistsStmt, AssembleStmt, ExplainStmt, BatchStmt,
                            CoalesceStmt, AddStmt, AddWorkflowStmt, SupersedeStmt, SupersedeWorkflowStmt,
                            AccumulateStmt, RevertStmt, ForgetStmt, PurgeStmt, RememberStmt, MergeStmt,
                            HistoryStmt, DescribeStmt,
                            RelatedStmt, NoveltyStmt, EntityAtStmt, DerivedFromStmt, RunTraceStmt,
                            RunsTouchingStmt, ShowForksStmt, GrantStmt, RevokeStmt, ShowGrantsStmt, ApproveStmt,
                            RejectStmt, ApplyRecStmt, RollbackRecStmt, DefineTemplateStmt, DropTemplateStmt,
                            ReportSubjectStmt, RunLoopStmt, DefineQueryStmt, DropQueryStmt, RunQueryStmt> {
 public:
  using variant::variant;
  StatementNode();
  StatementNode(const StatementNode& other);
  StatementNode(StatementNode&& other) noexcept;
  StatementNode& operator=(const StatementNode& other);
  StatementNode& operator=(StatementNode&& other) noexcept;
  ~StatementNode();
};

struct CalStatement {
  using Node = StatementNode;
  Node node;

  // Out of line: a visit of forty alternatives is compiled once, not in every
  // unit that reads a statement.
  StatementKind kind() const;
  const std::optional<Span>& span() const;
};

}  // namespace kelno::cal
