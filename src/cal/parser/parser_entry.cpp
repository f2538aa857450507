// Text entry (limits, header, LET bindings), statement dispatch and the
// trailing clauses every statement may carry.
#include <array>

#include "cal/classify.hpp"
#include "cal/lexer.hpp"
#include "cal/parser/parser.hpp"
#include "core/text/trim.hpp"

namespace kelno::cal {
namespace {

// Takes query text to a finished CalQuery. parse_with_params checks the text, lexes it and runs a
// Parser, whose parse_query reads an optional CAL/1 header, any LET bindings and then one
// statement with its trailing clauses. parse_statement picks a reader by the leading token, mostly
// through a table indexed by token kind, and the enclosed forms call back into it one level
// deeper. The first error is returned at once, while warnings collect in the parser and leave with
// the query.
constexpr std::string_view kRunList =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, REVERT, "
    "FORGET, DEFINE, DROP, or RUN";
// Used when a destructive word is refused; it differs from the list above in its last entry.
constexpr std::string_view kStreamList =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, REVERT, "
    "FORGET, DEFINE, DROP, or STREAM";

using Reader = CalResult<CalStatement> (Parser::*)();

// Leading keyword -> statement reader. A keyword whose reader is not built
// yet names the statement it would start, so it is refused by name.
struct DispatchEntry {
  Reader reader = nullptr;
  std::string_view statement;  // non-empty: a known statement start
};

// Passes even a lone RECALL through parse_set_op_tail, so a set operation can follow it.
CalResult<CalStatement> read_recall_then_set_op(Parser& p) {
  KELNO_TRY(RecallStmt r, p.parse_recall_stmt());
  return p.parse_set_op_tail(CalStatement{std::move(r)});
}

const std::array<DispatchEntry, kTokenKindCount>& dispatch_table() {
  // Built once, on the first call, and shared by all parsers afterwards; C++ makes the
  // initialisation of a local static thread-safe.
  static const auto table = [] {
    // Kinds that are not set below keep a null reader and an empty name, which parse_statement
    // reports as not starting a statement.
    std::array<DispatchEntry, kTokenKindCount> t{};
    auto set = [&t](TokenKind k, Reader r, std::string_view name) { t[static_cast<std::size_t>(k)] = {r, name}; };
    set(TokenKind::Assemble, &Parser::parse_assemble, "ASSEMBLE");
    set(TokenKind::Stream, &Parser::parse_stream_assemble, "STREAM ASSEMBLE");
    // Registers names with a null reader, so this loop must come before the set calls that follow;
    // run after them, it would wipe their readers. RECALL alone keeps the null reader, because
    // parse_statement handles it before it looks in the table.
    for (auto [k, name] : std::array<std::pair<TokenKind, std::string_view>, 31>{{
             {TokenKind::Coalesce, "COALESCE"}, {TokenKind::Exists, "EXISTS"}, {TokenKind::History, "HISTORY"},
             {TokenKind::Describe, "DESCRIBE"}, {TokenKind::Explain, "EXPLAIN"}, {TokenKind::Related, "RELATED"},
             {TokenKind::Novelty, "NOVELTY"}, {TokenKind::Entity, "ENTITY AT"}, {TokenKind::Derived, "DERIVED FROM"},
             {TokenKind::Run, "RUN"}, {TokenKind::Runs, "RUNS TOUCHING"}, {TokenKind::Add, "ADD"},
             {TokenKind::Supersede, "SUPERSEDE"}, {TokenKind::Accumulate, "ACCUMULATE"}, {TokenKind::Revert, "REVERT"},
             {TokenKind::Merge, "MERGE"}, {TokenKind::Remember, "REMEMBER"}, {TokenKind::Batch, "BATCH"},
             {TokenKind::Grant, "GRANT"}, {TokenKind::Revoke, "REVOKE"}, {TokenKind::Show, "SHOW"},
             {TokenKind::Forget, "FORGET"}, {TokenKind::Purge, "PURGE"}, {TokenKind::Report, "REPORT SUBJECT"},
             {TokenKind::Approve, "APPROVE"}, {TokenKind::Reject, "REJECT"}, {TokenKind::Apply, "APPLY"},
             {TokenKind::Rollback, "ROLLBACK"}, {TokenKind::Define, "DEFINE"}, {TokenKind::Drop, "DROP"},
             {TokenKind::Recall, "RECALL"},
         }}) {
      set(k, nullptr, name);
    }
    set(TokenKind::Add, &Parser::parse_add, "ADD");
    set(TokenKind::Supersede, &Parser::parse_supersede, "SUPERSEDE");
    set(TokenKind::Accumulate, &Parser::parse_accumulate, "ACCUMULATE");
    set(TokenKind::Revert, &Parser::parse_revert, "REVERT");
    set(TokenKind::Merge, &Parser::parse_merge, "MERGE");
    set(TokenKind::Remember, &Parser::parse_remember, "REMEMBER");
    set(TokenKind::Batch, &Parser::parse_batch, "BATCH");
    set(TokenKind::Exists, &Parser::parse_exists, "EXISTS");
    set(TokenKind::History, &Parser::parse_history, "HISTORY");
    set(TokenKind::Describe, &Parser::parse_describe, "DESCRIBE");
    set(TokenKind::Explain, &Parser::parse_explain, "EXPLAIN");
    set(TokenKind::Coalesce, &Parser::parse_coalesce, "COALESCE");
    set(TokenKind::Related, &Parser::parse_related, "RELATED");
    set(TokenKind::Novelty, &Parser::parse_novelty, "NOVELTY");
    set(TokenKind::Entity, &Parser::parse_entity_at, "ENTITY AT");
    set(TokenKind::Derived, &Parser::parse_derived_from, "DERIVED FROM");
    set(TokenKind::Run, &Parser::parse_run, "RUN");
    set(TokenKind::Runs, &Parser::parse_runs_touching, "RUNS TOUCHING");
    set(TokenKind::Show, &Parser::parse_show, "SHOW");
    set(TokenKind::Forget, &Parser::parse_forget, "FORGET");
    set(TokenKind::Purge, &Parser::parse_purge, "PURGE");
    set(TokenKind::Grant, &Parser::parse_grant, "GRANT");
    set(TokenKind::Revoke, &Parser::parse_revoke, "REVOKE");
    set(TokenKind::Approve, &Parser::parse_approve, "APPROVE");
    set(TokenKind::Reject, &Parser::parse_reject, "REJECT");
    set(TokenKind::Apply, &Parser::parse_apply, "APPLY");
    set(TokenKind::Rollback, &Parser::parse_rollback, "ROLLBACK");
    set(TokenKind::Define, &Parser::parse_define, "DEFINE");
    set(TokenKind::Drop, &Parser::parse_drop, "DROP");
    set(TokenKind::Report, &Parser::parse_report_subject, "REPORT SUBJECT");
    return t;
  }();
  return table;
}

// Expects a name that valid_var_name has already refused, and picks the message by its first
// character: 1a gets the one about the start, a-b the one about allowed characters.
CalError invalid_var_name(const std::string& name, const Span& with_span) {
  bool bad_first = name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_');
  return CalError::unexpected(bad_first ? "valid variable name (must start with a letter or underscore)"
                                        : "valid variable name (alphanumeric and underscores only)",
                              name, with_span, "variable names must match [a-zA-Z_][a-zA-Z0-9_]*");
}

bool valid_var_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits count from the second character on, so a1 passes and 1a does not.
    if (!(letter || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

CalResult<CalQuery> parse_with_params(std::string_view text, std::size_t max_bytes) {
  // Measured in bytes and checked before lexing, so oversized text is never tokenized. A text of
  // exactly max_bytes passes.
  if (text.size() > max_bytes) {
    return std::unexpected(CalError(CalErrorKind::QueryTooLong,
                                    {std::to_string(text.size()), std::to_string(max_bytes)}));
  }
  if (core::is_blank(text)) return std::unexpected(CalError(CalErrorKind::EmptyQuery, {}));
  KELNO_TRY(LexedText lexed, Lexer::tokenize_source(text));
  // Text that is not blank can still produce no tokens, and parse_query needs a statement to read.
  if (lexed.tokens.empty()) return std::unexpected(CalError(CalErrorKind::EmptyQuery, {}, kDefaultSpan));
  Parser parser(std::move(lexed.tokens), std::move(lexed.source));
  return parser.parse_query();
}

CalResult<CalQuery> Parser::parse_query() {
  // The header is optional; without it parsing goes straight on to the bindings.
  if (at(TokenKind::Cal)) {
    Span cal_span = current_span();
    advance();
    KELNO_TRY_VOID(expect_exact(TokenKind::Slash));
    Span number_span = current_span();
    // Taken before parse_u64 consumes the number, so the version error can show it as it was
    // described in the token and not as a converted value.
    std::string written = at(TokenKind::NumberLiteral) ? current()->token.description() : std::string();
    KELNO_TRY(std::uint64_t version, parse_u64());
    (void)number_span;
    if (version != 1) {
      return std::unexpected(CalError(CalErrorKind::UnsupportedVersion, {written}, cal_span));
    }
  }
  std::vector<LetBinding> bindings;
  // Each binding wraps one RECALL and ends with a required semicolon. The extractor can stand
  // before it, as in LET $x = SUBJECTS OF (RECALL ...); or after it, as in LET $x = RECALL ...
  // SUBJECTS;
  while (at(TokenKind::Let)) {
    Span start = current_span();
    advance();
    KELNO_TRY(std::string name, parse_parameter());
    KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
    // Used when a binding names no extractor on either side.
    Extractor extractor = Extractor::Hashes;
    RecallStmt recall;
    if (at(TokenKind::Subjects) || at(TokenKind::Objects) || at(TokenKind::Hashes)) {
      KELNO_TRY(extractor, parse_extractor());
      // OF is accepted as a keyword token or as a plain identifier, and may be left out.
      if (!eat_exact(TokenKind::Of) && at_ident("of")) advance();
      if (at(TokenKind::LParen)) {
        advance();
        // Parentheses here count towards the same depth limit as nested statements and arrays.
        KELNO_TRY_VOID(enter_level());
        KELNO_TRY(recall, parse_recall_stmt());
        leave_level();
        KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      } else {
        KELNO_TRY(recall, parse_recall_stmt());
      }
    } else {
      KELNO_TRY(recall, parse_recall_stmt());
      // A pipe before the extractor still parses but adds a warning. Once the pipe is consumed, an
      // extractor must follow.
      if (at(TokenKind::Pipe)) {
        advance();
        push_warning(CalWarning(CalWarningKind::BarePipeDeprecated, {}, current_span()));
        KELNO_TRY(extractor, parse_extractor());
      } else if (at(TokenKind::Subjects) || at(TokenKind::Objects) || at(TokenKind::Hashes)) {
        KELNO_TRY(extractor, parse_extractor());
      }
    }
    KELNO_TRY_VOID(expect_exact(TokenKind::Semicolon));
    // The semicolon is already consumed, so the span runs from LET through it.
    bindings.push_back(LetBinding{std::move(name), CalStatement{std::move(recall)}, extractor, span_from(start)});
  }
  KELNO_TRY(BatchEntry entry, parse_statement_full());
  // Any number of semicolons may trail. In RECALL ... ; RECALL ... the second RECALL is refused,
  // with a hint towards BATCH.
  while (!at_end()) {
    if (at(TokenKind::Semicolon)) {
      advance();
      continue;
    }
    return std::unexpected(unexpected_here("end of query",
                                           "a query is one statement; use BATCH { stmt1 ; stmt2 } to run several"));
  }
  // take_warnings() runs after everything is parsed, so warnings from the bindings and from the
  // statement are both included.
  CalQuery q{std::move(*entry.statement), std::move(entry.pipeline), std::move(entry.with_options),
             std::move(entry.format), std::move(bindings), std::move(entry.user_vars), {}, take_warnings(), 1};
  return q;
}

CalResult<CalStatement> Parser::parse_statement() {
  if (at_end()) return std::unexpected(CalError(CalErrorKind::EmptyQuery, {}));
  const auto& st = *current();
  // Destructive words arrive as identifiers and would otherwise get the generic error at the end;
  // this branch explains why they are refused.
  if (st.token.is(TokenKind::Ident) && is_destructive_keyword(st.token.text())) {
    return std::unexpected(CalError::unexpected(
        std::string(kStreamList), st.token.text(), st.span,
        "CAL cannot destroy data in bulk. The only destructive CAL statement is FORGET <hash>; erasure, key "
        "rotation, and schema changes are host-level operations."));
  }
  // RECALL and a parenthesised statement are handled ahead of the table because either can be the
  // left side of a set operation.
  if (st.token.is(TokenKind::Recall)) return read_recall_then_set_op(*this);
  if (st.token.is(TokenKind::LParen)) {
    KELNO_TRY(CalStatement inner, parse_paren_statement());
    return parse_set_op_tail(std::move(inner));
  }
  const auto& entry = dispatch_table()[static_cast<std::size_t>(st.token.kind())];
  if (entry.reader) return (this->*entry.reader)();
  if (!entry.statement.empty()) {
    return std::unexpected(CalError(CalErrorKind::InvalidQuery,
                                    {std::string(entry.statement) + " statements are not supported yet"}, st.span));
  }
  return std::unexpected(CalError::unexpected(std::string(kRunList), st.token.description(), st.span));
}

// Reads exactly one statement between the two tokens. The level is entered after the opening token
// and left before the closing one, so statements side by side do not add to each other's depth.
CalResult<CalStatement> Parser::parse_enclosed_statement(TokenKind open, TokenKind close) {
  KELNO_TRY_VOID(expect_exact(open));
  KELNO_TRY_VOID(enter_level());
  KELNO_TRY(CalStatement inner, parse_statement());
  leave_level();
  KELNO_TRY_VOID(expect_exact(close));
  return inner;
}

CalResult<CalStatement> Parser::parse_paren_statement() {
  return parse_enclosed_statement(TokenKind::LParen, TokenKind::RParen);
}

CalResult<CalStatement> Parser::parse_brace_statement() {
  return parse_enclosed_statement(TokenKind::LBrace, TokenKind::RBrace);
}

// Reads the pipeline first, then the trailing clauses in any order. The first token that fits no
// clause ends the loop and is left for the caller, and parse_query refuses it unless it is a
// semicolon.
CalResult<BatchEntry> Parser::parse_statement_full() {
  KELNO_TRY(CalStatement statement, parse_statement());
  KELNO_TRY(std::vector<PipelineStage> pipeline, parse_pipeline());
  BatchEntry entry{std::move(statement), std::move(pipeline), {}, std::nullopt, {}};
  while (!at_end()) {
    // The format can be set once, through FORMAT or AS. With a format in place a second one
    // matches no branch and ends the loop; AS OF is excluded so that it is not read as a format.
    if (at(TokenKind::Format) && !entry.format) {
      advance();
      KELNO_TRY(entry.format, parse_format_value());
    } else if (at(TokenKind::As) && !entry.format && !(peek() && peek()->token.is(TokenKind::Of))) {
      advance();
      KELNO_TRY(entry.format, parse_format_value());
    } else if (peek_next_is_vars()) {
      // WITH VARS is tested before plain WITH, since both begin with the same token. A second
      // block is left unread once variables exist, whereas repeated WITH clauses add their options
      // together.
      if (!entry.user_vars.empty()) break;
      KELNO_TRY(entry.user_vars, parse_with_vars());
    } else if (at(TokenKind::With)) {
      KELNO_TRY(auto options, parse_with_clause());
      for (auto& o : options) entry.with_options.push_back(std::move(o));
    } else if (at(TokenKind::Where)) {
      Span where = current_span();
      advance();
      KELNO_TRY(Condition c, parse_condition_or());
      // A WHERE this late becomes one more filter stage at the end of the pipeline, so it applies
      // after the stages already read.
      entry.pipeline.push_back(PipelineStage{stage::Filter{std::move(c)}, where});
    } else {
      break;
    }
  }
  return entry;
}

CalResult<UserVars> Parser::parse_with_vars() {
  Span with_span = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::With));
  KELNO_TRY_VOID(expect_exact(TokenKind::Vars));
  KELNO_TRY_VOID(expect_exact(TokenKind::LBrace));
  UserVars vars;
  // Empty braces are valid and give no variables.
  if (!eat_exact(TokenKind::RBrace)) {
    for (;;) {
      KELNO_TRY(std::string name, parse_string_literal());
      if (!valid_var_name(name)) return std::unexpected(invalid_var_name(name, with_span));
      KELNO_TRY_VOID(expect_exact(TokenKind::Colon));
      KELNO_TRY(std::string value, parse_string_literal());
      // The limit is in bytes, not characters: 1024 pass and 1025 fail.
      if (value.size() > 1024) {
        return std::unexpected(CalError(CalErrorKind::UserVariableTooLarge,
                                        {name, std::to_string(value.size()), "1024"}, with_span));
      }
      // A repeated name replaces the earlier value and does not count twice towards the limit.
      vars.insert_or_assign(std::move(name), std::move(value));
      // Checked after each insertion, so the eleventh distinct name fails and the error reports 11
      // against 10.
      if (vars.size() > 10) {
        return std::unexpected(
            CalError(CalErrorKind::TooManyUserVariables, {std::to_string(vars.size()), "10"}, with_span));
      }
      if (!eat_exact(TokenKind::Comma)) break;
      // Lets the list end with a comma; the closing brace is then consumed below.
      if (at(TokenKind::RBrace)) break;
    }
    KELNO_TRY_VOID(expect_exact(TokenKind::RBrace));
  }
  return vars;
}

}  // namespace kelno::cal
