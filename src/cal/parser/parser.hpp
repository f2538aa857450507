#pragma once
// The CAL parser: one recursive-descent cursor over the token list of one
// text. A parse fails with its first error; there is no recovery. Every
// nested construct (brackets, value lists, condition groups, nested
// statements) shares one depth counter limited to 8 levels.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/ast/query.hpp"
#include "cal/cal_error.hpp"
#include "cal/cal_warning.hpp"
#include "cal/diagnostic_text.hpp"
#include "core/result.hpp"
#include "cal/token.hpp"

namespace kelno::cal {

template <class T>
using CalResult = std::expected<T, CalError>;

inline constexpr std::size_t kMaxQueryBytes = 65536;

// Parses one CAL text into a query, or gives exactly one error (and none of
// the warnings gathered before it). A text longer than `max_bytes` is
// refused before it is read; only the loop's own write lines, which hold a
// whole grain, are read with a larger bound.
CalResult<CalQuery> parse_with_params(std::string_view text, std::size_t max_bytes = kMaxQueryBytes);
inline constexpr std::uint32_t kMaxDepth = 8;

class Parser {
 public:
  Parser(std::vector<SpannedToken> tokens, std::string source);

  // Cursor.
  const SpannedToken* current() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const SpannedToken* peek(std::size_t ahead = 1) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool at_end() const { return pos_ >= tokens_.size(); }
  bool at(TokenKind kind) const { return !at_end() && tokens_[pos_].token.is(kind); }
  bool at_ident(std::string_view word) const;
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  // The current token's span, or the default span at the end of the input.
  Span current_span() const;
  // From `start` to the end of the last consumed token, with start's line and column.
  Span span_from(const Span& start) const;
  // CAL-E002 at the current token: found is its description, or `end_text`
  // without a span at the end of the input.
  CalError unexpected_here(std::string expected, std::optional<std::string> hint = std::nullopt,
                           std::string_view end_text = "<end of query>") const;

  CalResult<SpannedToken> expect_exact(TokenKind kind);
  bool eat_exact(TokenKind kind);
  bool peek_next_is_vars() const;
  CalResult<void> expect_word(std::string_view word, std::string_view hint);
  CalResult<void> enter_level();
  void leave_level() { if (depth_ > 0) --depth_; }

  // Literals and names.
  CalResult<std::string> parse_label();
  CalResult<std::string> parse_identifier();
  CalResult<std::string> parse_field_name();
  CalResult<Value> parse_value();
  CalResult<std::vector<Value>> parse_value_list();
  CalResult<double> parse_number();
  CalResult<std::uint64_t> parse_u64();
  CalResult<std::optional<std::uint64_t>> parse_word_number(std::string_view word);
  CalResult<std::string> parse_hash_literal();
  CalResult<std::string> parse_string_literal();
  CalResult<std::string> parse_parameter();
  CalResult<Extractor> parse_extractor();

  // Grain-type names.
  CalResult<GrainTypePlural> parse_grain_type_plural();
  CalResult<GrainTypeSingular> parse_grain_type_singular();
  CalResult<std::optional<GrainTypePlural>> parse_grain_type_plural_opt();

  // Conditions.
  CalResult<std::optional<WhereClause>> parse_where_clause();
  CalResult<Condition> parse_condition_or();
  CalResult<Condition> parse_condition_and();
  CalResult<Condition> parse_condition_unary();
  CalResult<Condition> parse_condition_primary();
  std::optional<std::string> try_parse_relation_category();

  // Statements.
  CalResult<CalStatement> parse_statement();
  CalResult<BatchEntry> parse_statement_full();
  CalResult<CalStatement> parse_paren_statement();
  CalResult<CalStatement> parse_brace_statement();
  CalResult<RecallStmt> parse_recall_stmt();
  CalResult<CalStatement> parse_set_op_tail(CalStatement left);
  CalResult<std::optional<ContradictionsClause>> parse_contradictions_clause();
  CalResult<CalStatement> parse_assemble();
  CalResult<CalStatement> parse_stream_assemble();
  CalResult<CalStatement> parse_exists();
  CalResult<CalStatement> parse_history();
  CalResult<CalStatement> parse_describe();
  CalResult<CalStatement> parse_explain();
  CalResult<CalStatement> parse_coalesce();

  // Rights and review statements.
  CalResult<CalStatement> parse_grant();
  CalResult<CalStatement> parse_revoke();
  CalResult<DclBody> parse_dcl_body(TokenKind closing);
  CalResult<std::string> parse_dcl_verb();
  CalResult<GovernanceStmt> parse_governance_body(TokenKind keyword);
  CalResult<CalStatement> parse_approve();
  CalResult<CalStatement> parse_reject();
  CalResult<CalStatement> parse_apply();
  CalResult<CalStatement> parse_rollback();
  CalResult<CalStatement> parse_define();
  CalResult<CalStatement> parse_drop();
  CalResult<CalStatement> parse_define_query();
  CalResult<std::vector<QueryParam>> parse_query_param_decls();
  // The source text from token `start` to the last consumed token, trimmed
  // of white space; empty when nothing was consumed from there.
  std::string reconstruct_body_text(std::size_t start) const;
  // Succeeds when a saved query's body is one valid read-only statement;
  // every error carries `span`.
  static CalResult<void> validate_query_body(std::string_view body, const Span& span);

  // Write statements.
  CalResult<CalStatement> parse_add();
  CalResult<std::vector<AddWithOption>> parse_add_with_clause();
  // BECAUSE or REASON and a string of at most 500 bytes.
  CalResult<std::string> parse_reason_clause();
  CalResult<CalStatement> parse_supersede();
  CalResult<CalStatement> parse_accumulate();
  CalResult<CalStatement> parse_revert();
  CalResult<CalStatement> parse_merge();
  CalResult<CalStatement> parse_remember();
  CalResult<CalStatement> parse_batch();
  CalResult<CalStatement> parse_forget();
  CalResult<CalStatement> parse_purge();
  CalResult<CalStatement> parse_report_subject();

  // Graph, lineage, as-of, run and fork reads.
  CalResult<CalStatement> parse_related();
  CalResult<CalStatement> parse_novelty();
  CalResult<CalStatement> parse_entity_at();
  CalResult<CalStatement> parse_derived_from();
  // WHERE namespace IN ("a", ...): exact names in written order; empty (and
  // nothing consumed) when the current token is not WHERE.
  CalResult<std::vector<std::string>> parse_trailing_namespace_set();
  CalResult<CalStatement> parse_run();
  CalResult<CalStatement> parse_run_trace(const Span& start);
  CalResult<CalStatement> parse_run_loop(const Span& start);
  CalResult<CalStatement> parse_run_saved_query(const Span& start);
  CalResult<CalStatement> parse_runs_touching();
  CalResult<CalStatement> parse_show();

  // Workflow graphs: node names joined by arrows, parallel groups in
  // parentheses, BIND clauses.
  struct WorkflowGraph {
    std::vector<std::string> nodes;  // each once, in order of first appearance
    std::vector<GraphEdge> edges;
  };
  CalResult<WorkflowGraph> parse_workflow_graph();
  CalResult<std::vector<std::string>> parse_node_or_group();
  CalResult<std::string> parse_node_name();
  CalResult<BindClause> parse_bind_clause();

  // Trailing clauses.
  CalResult<std::vector<WithOption>> parse_with_clause();
  CalResult<std::vector<PipelineStage>> parse_pipeline();
  CalResult<FormatClause> parse_format();
  CalResult<FormatClause> parse_format_value();
  CalResult<FormatSpec> parse_single_format_spec();
  CalResult<TemplateSectionSources> parse_template_sections();
  CalResult<std::string> parse_template_name();

  // The whole text: header, LET bindings, one statement, semicolons.
  CalResult<CalQuery> parse_query();

  void push_warning(CalWarning w) { warnings_.push_back(std::move(w)); }
  std::vector<CalWarning> take_warnings() { return std::move(warnings_); }
  const std::string& source() const { return source_; }

 private:
  CalResult<UserVars> parse_with_vars();
  CalResult<CalStatement> parse_enclosed_statement(TokenKind open, TokenKind close);
  CalResult<CalStatement> parse_assemble_statement();
  CalResult<void> parse_assemble_heading(AssembleStmt& a, const Span& start);
  CalResult<void> parse_assemble_from(AssembleStmt& a, const Span& start);
  CalResult<Source> parse_assemble_single_source();
  CalResult<void> parse_assemble_clauses(AssembleStmt& a);
  CalResult<RecallStmt> parse_grain_type_shorthand();
  CalResult<std::vector<NamedSource>> parse_named_sources();
  CalResult<BudgetSpec> parse_budget();
  CalResult<std::vector<PrioritySpec>> parse_priority();
  CalResult<WithOption> parse_one_with_option(TokenKind kind, const Span& keyword_span);
  CalResult<std::string> parse_reason(bool limited);
  CalResult<FieldAssignment> parse_set_assignment();
  bool at_chain_start() const;
  // A JSON object written inline: its text from the opening brace to the
  // matching closing one, which must read as one object.
  CalResult<std::string> parse_json_body();
  // A grain address written as 64 bare hex digits (the loop's proposal
  // lines), which the lexer splits into several adjacent tokens.
  std::optional<std::string> parse_bare_hash();
  CalResult<CalStatement> parse_add_body_rest(const Span& start, AddStmt add);
  CalResult<CalStatement> parse_supersede_body_rest(const Span& start, std::string hash);
  CalResult<CalStatement> parse_add_workflow_rest(const Span& start);
  CalResult<CalStatement> parse_supersede_workflow_rest(const Span& start, std::string hash);

  std::vector<SpannedToken> tokens_;
  std::vector<CalWarning> warnings_;
  std::string source_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
};

}  // namespace kelno::cal
