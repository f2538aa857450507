// ASSEMBLE and STREAM ASSEMBLE.
#include <cmath>
#include <set>

#include "cal/budget_ceiling.hpp"
#include "cal/diagnostic_text.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Shown as the hint when a clause is left over, so its order must stay in step with the order in
// which parse_assemble_clauses tests for clauses. In C++ a hex escape takes in every hex digit
// after it, so the last escape of a run must be followed by something else, here a space or a
// quote.
constexpr std::string_view kOrderHint =
    "ASSEMBLE clauses are ordered: ASSEMBLE \"name\" FOR \"\xE2\x80\xA6\" FROM \xE2\x80\xA6 [WHERE \xE2\x80\xA6] BUDGET n "
    "PRIORITY \xE2\x80\xA6 FORMAT \xE2\x80\xA6 WITH dedup. A clause written out of order used to be dropped silently "
    "\xE2\x80\x94 put it in this order.";

// Tells whether a token may open a `label:` entry. It does not look for the colon;
// parse_assemble_from tests that separately and needs both to hold. Null, meaning the end of the
// input, gives false.
bool label_start(const SpannedToken* t) {
  if (!t) return false;
  if (t->token.is_keyword() || t->token.is(TokenKind::Ident)) return true;
  switch (t->token.kind()) {
    case TokenKind::Asterisk: case TokenKind::Semicolon: case TokenKind::Dollar: case TokenKind::Hash:
    case TokenKind::Arrow:
      return true;
    default:
      return false;
  }
}

CalStatement literal_placeholder(const Span& label_span) {
  AssembleStmt a;
  a.from = ParameterSource{"_literal"};
  a.span = label_span;
  return CalStatement{std::move(a)};
}

}  // namespace

CalResult<CalStatement> Parser::parse_assemble() { return parse_assemble_statement(); }

// Consumes STREAM, then parses an ordinary ASSEMBLE and sets the flag on the result. The std::get
// relies on parse_assemble_statement returning an AssembleStmt whenever it succeeds; with another
// alternative it would throw. The statement's span starts at ASSEMBLE, not at STREAM.
CalResult<CalStatement> Parser::parse_stream_assemble() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Stream));
  KELNO_TRY(CalStatement s, parse_assemble_statement());
  std::get<AssembleStmt>(s.node).streaming = true;
  return s;
}

// Builds a RecallStmt from a bare grain type name. The caller must already have checked that the
// current token names a grain type, because both the token pointer and the lookup result are
// dereferenced untested.
CalResult<RecallStmt> Parser::parse_grain_type_shorthand() {
  Span word_span = current_span();
  RecallStmt r;
  r.grain_type = *cal::parse_grain_type_plural(current()->token.text());
  advance();
  // A WHERE right after the type name belongs to this recall, not to the ASSEMBLE around it. It is
  // also tested before RECENT, so a WHERE written after RECENT is not taken here and stays for
  // parse_assemble_clauses.
  if (at(TokenKind::Where)) {
    Span s = current_span();
    advance();
    KELNO_TRY(Condition c, parse_condition_or());
    r.where_clause = WhereClause{s, std::move(c)};
  }
  if (at(TokenKind::Recent)) {
    Span s = current_span();
    advance();
    KELNO_TRY(std::uint64_t n, parse_u64());
    r.recent = RecentClause{s, n};
  }
  // The span covers the type name alone, not the WHERE or RECENT that follow.
  r.span = word_span;
  return r;
}

// Reads `label: [PIN] source` entries separated by commas. A source is LITERAL with a string, a
// statement in parentheses, or a plain RECALL. Count and duplicate labels are not judged here;
// parse_assemble_from passes the finished list to check_named_sources.
CalResult<std::vector<NamedSource>> Parser::parse_named_sources() {
  std::vector<NamedSource> out;
  for (;;) {
    Span label_span = current_span();
    KELNO_TRY(std::string label, parse_label());
    KELNO_TRY_VOID(expect_exact(TokenKind::Colon));
    bool pinned = eat_exact(TokenKind::Pin);
    std::optional<std::string> literal;
    std::vector<WithOption> options;
    std::vector<PipelineStage> pipeline;
    std::optional<CalStatement> query;
    if (eat_exact(TokenKind::Literal)) {
      KELNO_TRY(std::string text, parse_string_literal());
      literal = std::move(text);
      query = literal_placeholder(label_span);
    } else {
      // The parenthesised form takes whatever parse_statement accepts, plus a pipeline before the
      // closing bracket. It counts as one nesting level, shared with the other nested constructs.
      if (eat_exact(TokenKind::LParen)) {
        KELNO_TRY_VOID(enter_level());
        KELNO_TRY(CalStatement inner, parse_statement());
        KELNO_TRY(pipeline, parse_pipeline());
        leave_level();
        // WITH followed by VARS is not an option list, so it is left unread here.
        if (at(TokenKind::With) && !peek_next_is_vars()) {
          KELNO_TRY(options, parse_with_clause());
        }
        KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
        query = std::move(inner);
      } else {
        KELNO_TRY(RecallStmt r, parse_recall_stmt());
        query = CalStatement{std::move(r)};
      }
      // Options may also follow the closing bracket. They are appended, so those written inside
      // the brackets come first in the list.
      if (at(TokenKind::With) && !peek_next_is_vars()) {
        KELNO_TRY(auto more, parse_with_clause());
        for (auto& o : more) options.push_back(std::move(o));
      }
    }
    NamedSource ns{std::move(label), std::move(*query), std::move(literal), pinned, std::move(options),
                   std::move(pipeline), label_span};
    out.push_back(std::move(ns));
    // A comma commits the loop to another complete entry with its own label and colon.
    if (!eat_exact(TokenKind::Comma)) break;
  }
  return out;
}

// Reads BUDGET, a number and an optional unit. `BUDGET 500` gives 500 tokens with `written` false;
// `BUDGET 500 tokens` gives the same amount with `written` true.
CalResult<BudgetSpec> Parser::parse_budget() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Budget));
  Span number_span = current_span();
  KELNO_TRY(std::uint64_t n, parse_u64());
  if (n > 4294967295ULL) {
    return std::unexpected(CalError(CalErrorKind::AssembleBudgetTooLarge, {std::to_string(n), "tokens", std::to_string(kMaxAssembleBudget)}, number_span));
  }
  BudgetUnit unit = BudgetUnit::Tokens;
  bool written = false;
  if (at_ident("tokens")) {
    advance();
    written = true;
  } else if (at_ident("grains")) {
    advance();
    unit = BudgetUnit::Grains;
    written = true;
  }
  // Checked after the unit word so that the error can name the unit. Zero is refused here too, and
  // the range test comes before the narrowing cast to 32 bits below.
  if (n < 1 || n > kMaxAssembleBudget) {
    return std::unexpected(CalError(CalErrorKind::AssembleBudgetTooLarge,
                                    {std::to_string(n), unit == BudgetUnit::Grains ? "grains" : "tokens",
                                     std::to_string(kMaxAssembleBudget)},
                                    number_span));
  }
  return BudgetSpec{static_cast<std::uint32_t>(n), unit, number_span, written};
}

// Accepts two forms, told apart by the token after the first label: a colon means explicit
// weights, as in `a: 0.7, b: 0.3`; otherwise it is a ranking, as in `a > b > c`. The forms cannot
// be mixed, since each loop continues on its own separator.
CalResult<std::vector<PrioritySpec>> Parser::parse_priority() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Priority));
  std::vector<PrioritySpec> out;
  const SpannedToken* second = peek();
  if (second && second->token.is(TokenKind::Colon)) {
    do {
      Span label_span = current_span();
      KELNO_TRY(std::string label, parse_label());
      KELNO_TRY_VOID(expect_exact(TokenKind::Colon));
      KELNO_TRY(double w, parse_number());
      // Written as a negated range test so that a NaN, which fails every comparison, would be
      // refused as well. Both 0.0 and 1.0 are allowed, and the weights need not add up to 1.
      if (!(w >= 0.0 && w <= 1.0)) {
        return std::unexpected(CalError::unexpected("weight between 0.0 and 1.0", plain_number(w), label_span,
                                                    "PRIORITY weights must be in the range 0.0 to 1.0"));
      }
      out.push_back(PrioritySpec{std::move(label), w, label_span});
    } while (eat_exact(TokenKind::Comma));
    return out;
  }
  do {
    Span label_span = current_span();
    KELNO_TRY(std::string label, parse_label());
    out.push_back(PrioritySpec{std::move(label), 0.0, label_span});
  } while (eat_exact(TokenKind::Gt));
  double n = static_cast<double>(out.size());
  // Ranks become evenly spaced weights: three labels get 3/3, 2/3 and 1/3, and a single label gets
  // 1.0. The last one still has 1/n, so no ranked label falls to zero. The list holds at least one
  // entry here, so n is not zero.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].weight = (n - static_cast<double>(i)) / n;
  return out;
}

namespace {

// Labels name sources for PRIORITY and the report, so each is given once.
CalResult<void> check_named_sources(const std::vector<NamedSource>& sources, const Span& start) {
  if (sources.size() > 8) {
    return std::unexpected(CalError(CalErrorKind::TooManyAssembleSources, {std::to_string(sources.size()), "8"}, start));
  }
  std::set<std::string> labels;
  for (const auto& s : sources) {
    if (!labels.insert(s.label).second) {
      return std::unexpected(CalError(CalErrorKind::DuplicateSourceLabel, {s.label}, s.span));
    }
  }
  return {};
}

// Every label in PRIORITY must name a source, but a source may go unmentioned. The error points at
// the unknown label.
CalResult<void> check_priority_labels(const std::vector<PrioritySpec>& priority,
                                      const std::vector<NamedSource>& sources) {
  for (const auto& p : priority) {
    bool known = false;
    for (const auto& s : sources) known = known || s.label == p.label;
    if (!known) return std::unexpected(CalError(CalErrorKind::UnknownPriorityLabel, {p.label}, p.span));
  }
  return {};
}

// A clause keyword left over after the last clause was written out of order;
// naming the order beats reporting a bare unexpected token.
CalResult<void> reject_clause_out_of_order(const SpannedToken& t) {
  switch (t.token.kind()) {
    case TokenKind::Where: case TokenKind::For: case TokenKind::From: case TokenKind::Budget:
    case TokenKind::Priority: case TokenKind::Format:
      return std::unexpected(CalError::unexpected("end of the ASSEMBLE statement",
                                                  t.token.description() + " clause out of order", t.span,
                                                  std::string(kOrderHint)));
    // Other leftover tokens are not an error here, because an ASSEMBLE can sit inside brackets,
    // where the closing bracket comes next and belongs to the caller.
    default:
      return {};
  }
}

}  // namespace

// Both the name and FOR are optional. An empty quoted name leaves context_name unset. The limits
// are inclusive: a name of 64 characters passes and one of 65 fails, with the error placed at the
// ASSEMBLE keyword.
CalResult<void> Parser::parse_assemble_heading(AssembleStmt& a, const Span& start) {
  if (at(TokenKind::StringLiteral) || at(TokenKind::Ident)) {
    a.topic = current()->token.text();
    advance();
    std::size_t chars = char_count(a.topic);
    if (chars > 64) {
      return std::unexpected(CalError::unexpected("context name \xE2\x89\xA4 64 characters",
                                                  std::to_string(chars) + "-character context name", start,
                                                  "Shorten the ASSEMBLE context name (max 64 chars)."));
    }
  }
  if (!a.topic.empty()) a.context_name = a.topic;
  if (eat_exact(TokenKind::For)) {
    KELNO_TRY(std::string whom, parse_string_literal());
    std::size_t chars = char_count(whom);
    if (chars > 256) {
      return std::unexpected(CalError::unexpected("FOR string \xE2\x89\xA4 256 characters",
                                                  std::to_string(chars) + "-character FOR clause", start,
                                                  "Shorten the ASSEMBLE FOR string (max 256 chars)."));
    }
    a.for_whom = std::move(whom);
  }
  return {};
}

CalResult<void> Parser::parse_assemble_from(AssembleStmt& a, const Span& start) {
  KELNO_TRY_VOID(expect_exact(TokenKind::From));
  // Must come before the source is parsed, since parse_assemble_single_source dereferences the
  // current token without a test.
  if (at_end()) return std::unexpected(CalError::unexpected("FROM source", "<end of query>"));
  const SpannedToken* second = peek();
  bool labelled = second && second->token.is(TokenKind::Colon) && label_start(current());
  if (!labelled) {
    KELNO_TRY(a.from, parse_assemble_single_source());
    return {};
  }
  KELNO_TRY(auto sources, parse_named_sources());
  KELNO_TRY_VOID(check_named_sources(sources, start));
  // With labelled sources the real content is in `sources`, and `from` merely holds a marker. Code
  // reading the statement must look at `sources` first, as parse_assemble_clauses does.
  a.from = ParameterSource{"_multi_source"};
  a.sources = std::move(sources);
  return {};
}

CalResult<Source> Parser::parse_assemble_single_source() {
  const SpannedToken& t = *current();
  switch (t.token.kind()) {
    case TokenKind::Recall: {
      KELNO_TRY(RecallStmt r, parse_recall_stmt());
      return QuerySource{std::move(r)};
    }
    // Without a label, the brackets may hold just a RECALL; the labelled form accepts other
    // statements too.
    case TokenKind::LParen: {
      advance();
      KELNO_TRY_VOID(enter_level());
      KELNO_TRY(RecallStmt r, parse_recall_stmt());
      leave_level();
      KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      return QuerySource{std::move(r)};
    }
    case TokenKind::HashLiteral: {
      HashesSource h;
      KELNO_TRY(std::string first, parse_hash_literal());
      h.hashes.push_back(std::move(first));
      while (eat_exact(TokenKind::Comma)) {
        if (!at(TokenKind::HashLiteral)) break;
        KELNO_TRY(std::string next, parse_hash_literal());
        h.hashes.push_back(std::move(next));
      }
      return h;
    }
    case TokenKind::Parameter: {
      KELNO_TRY(std::string name, parse_parameter());
      return ParameterSource{std::move(name)};
    }
    default:
      // This lookup is what makes the unchecked dereference in parse_grain_type_shorthand valid.
      if (t.token.is(TokenKind::Ident) && cal::parse_grain_type_plural(t.token.text())) {
        KELNO_TRY(RecallStmt r, parse_grain_type_shorthand());
        return QuerySource{std::move(r)};
      }
      return std::unexpected(CalError::unexpected(
          "source (RECALL ..., $parameter, sha256:..., grain type, or (RECALL ...))", t.token.description(), t.span));
  }
}

// Tests for each clause once, in a fixed order, and skips those that are absent. For `FORMAT ...
// BUDGET 500` it passes over BUDGET, reads FORMAT and returns with BUDGET unread, which
// parse_assemble_statement then reports as out of order.
CalResult<void> Parser::parse_assemble_clauses(AssembleStmt& a) {
  KELNO_TRY(auto where, parse_where_clause());
  if (where) {
    if (a.sources) {
      return std::unexpected(CalError::unexpected(
          "BUDGET, PRIORITY, FORMAT, or WITH", "WHERE", where->span,
          "WHERE is not supported with multi-source ASSEMBLE \xE2\x80\x94 apply WHERE inside each source's RECALL instead"));
    }
    a.where_clause = std::move(where);
  }
  if (at(TokenKind::Budget)) { KELNO_TRY(a.budget, parse_budget()); }
  if (at(TokenKind::Priority)) {
    KELNO_TRY(auto priority, parse_priority());
    // A single source has no label, so there is nothing to compare the priorities with.
    if (a.sources) KELNO_TRY_VOID(check_priority_labels(priority, *a.sources));
    a.priority = std::move(priority);
  }
  if (at(TokenKind::Format)) { KELNO_TRY(a.format, parse_format()); }
  // WITH is taken only when dedup comes first, but the whole option list is then read. Dedup
  // entries go to assemble_with and the rest to with_options; a WITH that opens otherwise stays
  // unread for the caller.
  if (at(TokenKind::With) && peek() && peek()->token.is(TokenKind::Dedup)) {
    KELNO_TRY(auto options, parse_with_clause());
    for (auto& o : options) {
      if (auto* d = std::get_if<with::Dedup>(&o)) {
        a.assemble_with.push_back(AssembleDedup{std::move(d->field)});
      } else {
        a.with_options.push_back(std::move(o));
      }
    }
  }
  return {};
}

CalResult<CalStatement> Parser::parse_assemble_statement() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Assemble));
  AssembleStmt a;
  KELNO_TRY_VOID(parse_assemble_heading(a, start));
  KELNO_TRY_VOID(parse_assemble_from(a, start));
  KELNO_TRY_VOID(parse_assemble_clauses(a));
  if (!at_end()) KELNO_TRY_VOID(reject_clause_out_of_order(*current()));
  // Taken after all clauses, because span_from ends at the last consumed token.
  a.span = span_from(start);
  return CalStatement{std::move(a)};
}

}  // namespace kelno::cal
