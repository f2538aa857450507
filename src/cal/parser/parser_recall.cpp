// RECALL and the set operations that join RECALL statements.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses a RECALL and, separately, the chain of set operators that may follow a statement. A
// RECALL is read clause by clause in a mostly fixed order, and clauses that contradict each other
// are refused only after the whole statement has been read. Those checks need to know whether the
// WHERE condition names a given field, which is found by walking the condition tree through AND,
// OR and NOT. Set operations take a statement already parsed and call back into the RECALL parser
// for the operands that follow.
bool mentions_field(const Condition& c, std::string_view field) {
  return std::visit(overloaded{
                        [&](const ComparisonCond& n) { return n.field == field; },
                        [&](const InCond& n) { return n.field == field; },
                        [&](const NotInCond& n) { return n.field == field; },
                        [&](const AndCond& n) { return mentions_field(*n.left, field) || mentions_field(*n.right, field); },
                        [&](const OrCond& n) { return mentions_field(*n.left, field) || mentions_field(*n.right, field); },
                        [&](const NotCond& n) { return mentions_field(*n.inner, field); },
                        [](const auto&) { return false; },
                    },
                    c.node);
}

// A missing WHERE mentions nothing, so callers need no test of their own.
bool where_mentions(const std::optional<WhereClause>& w, std::string_view field) {
  return w && mentions_field(w->condition, field);
}

// Builds the shared error for two clauses that cannot stand together; the hint tells the user
// which to drop.
CalError ambiguous(std::string_view a, std::string_view b, std::string_view h, const Span& span) {
  return CalError(CalErrorKind::FieldNotAvailable, {std::string(a) + " + " + std::string(b), "RECALL"}, span,
                  "Combination ambiguous: " + std::string(a) + " with " + std::string(b) +
                      ". " + std::string(h));
}

}  // namespace

// Optional clauses are skipped when their keyword is not next, so a clause out of place is left
// unread for the caller.
CalResult<RecallStmt> Parser::parse_recall_stmt() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Recall));
  RecallStmt r;
  // Remembered for the check against WHERE user_id, which can run only once the condition is
  // known.
  bool my = false;
  if (at(TokenKind::My)) {
    push_warning(CalWarning(CalWarningKind::UnknownRelation,
                            {"MY (shorthand \xE2\x80\x94 will be desugared at execution time)"}, current_span()));
    advance();
    my = true;
  }
  if (eat_exact(TokenKind::Asterisk)) {
    // With no grain type, a clause keyword right after RECALL means all types: `RECALL LIMIT 5`
    // reads like `RECALL * LIMIT 5`.
    r.grain_type = GrainTypePlural::All;
  } else if (at(TokenKind::Where) || at(TokenKind::Recent) || at(TokenKind::Since) || at(TokenKind::Until) ||
             at(TokenKind::Between) || at(TokenKind::About) || at(TokenKind::Like) || at(TokenKind::Limit) ||
             at(TokenKind::Pipe)) {
    r.grain_type = GrainTypePlural::All;
  } else {
    KELNO_TRY(r.grain_type, parse_grain_type_plural());
  }
  // Reads a keyword followed by a quoted text. An absent keyword gives an empty optional, while a
  // keyword without its text is an error. The span covers the keyword alone, as it is taken before
  // advancing.
  auto string_clause = [this](TokenKind kw) -> CalResult<std::optional<std::pair<Span, std::string>>> {
    if (!at(kw)) return std::optional<std::pair<Span, std::string>>();
    Span s = current_span();
    advance();
    KELNO_TRY(std::string text, parse_string_literal());
    return std::optional<std::pair<Span, std::string>>(std::make_pair(s, std::move(text)));
  };
  KELNO_TRY(auto about, string_clause(TokenKind::About));
  if (about) r.about = AboutClause{about->first, std::move(about->second)};
  KELNO_TRY(auto like, string_clause(TokenKind::Like));
  if (like) r.like = LikeClause{like->first, std::move(like->second)};
  KELNO_TRY(auto since, string_clause(TokenKind::Since));
  if (since) r.since = SinceClause{since->first, std::move(since->second)};
  KELNO_TRY(auto until, string_clause(TokenKind::Until));
  if (until) r.until = UntilClause{until->first, std::move(until->second)};
  if (at(TokenKind::Between)) {
    Span s = current_span();
    advance();
    KELNO_TRY(std::string a, parse_string_literal());
    // This AND belongs to BETWEEN and is consumed here, so in `BETWEEN "a" AND "b" AND ...` only
    // the second AND reaches the condition below.
    KELNO_TRY_VOID(expect_exact(TokenKind::And));
    KELNO_TRY(std::string b, parse_string_literal());
    r.between = BetweenClause{s, std::move(a), std::move(b)};
  }
  // AND is taken as well as WHERE, so a condition can follow the shorthand clauses directly, as in
  // `SINCE "x" AND ...`.
  if (at(TokenKind::Where) || at(TokenKind::And)) {
    Span s = current_span();
    advance();
    KELNO_TRY(Condition c, parse_condition_or());
    r.where_clause = WhereClause{s, std::move(c)};
  }
  // SINCE and UNTIL may also stand after the condition. Each is looked for again only if it was
  // not given earlier, so a second one cannot overwrite the first.
  if (!r.since) {
    KELNO_TRY(auto late_since, string_clause(TokenKind::Since));
    if (late_since) r.since = SinceClause{late_since->first, std::move(late_since->second)};
  }
  if (!r.until) {
    KELNO_TRY(auto late_until, string_clause(TokenKind::Until));
    if (late_until) r.until = UntilClause{late_until->first, std::move(late_until->second)};
  }
  if (at(TokenKind::Recent)) {
    Span s = current_span();
    advance();
    KELNO_TRY(std::uint64_t n, parse_u64());
    r.recent = RecentClause{s, n};
  }
  if (eat_exact(TokenKind::Limit)) {
    // Taken before the number is consumed, so a range error points at the number. Limits 1 to 1000
    // are accepted.
    Span number_span = current_span();
    KELNO_TRY(std::uint64_t n, parse_u64());
    if (n == 0 || n > 1000) {
      return std::unexpected(CalError(CalErrorKind::LimitTooLarge, {std::to_string(n), "1000"}, number_span));
    }
    r.limit = n;
  }
  KELNO_TRY(r.contradictions, parse_contradictions_clause());

  // The conflict checks run in this order and the first match is reported, with the span of the
  // RECALL keyword.
  if (r.about && r.like) {
    return std::unexpected(ambiguous("ABOUT", "LIKE", "use ABOUT for semantic search or LIKE for textual similarity, not both.", start));
  }
  if (r.recent && r.limit) {
    return std::unexpected(ambiguous("RECENT", "LIMIT", "RECENT N already caps the result count; remove LIMIT.", start));
  }
  // A time field counts at any depth, even inside a NOT or one side of an OR.
  bool since_time = r.since && where_mentions(r.where_clause, "time");
  if (since_time) {
    return std::unexpected(ambiguous("SINCE", "WHERE time", "SINCE is shorthand for WHERE time \xE2\x80\x94 pick one.", start));
  }
  if (r.since && r.between) {
    return std::unexpected(ambiguous("SINCE", "BETWEEN",
                                     "SINCE sets a lower bound; BETWEEN gives an explicit range \xE2\x80\x94 pick one.", start));
  }
  if (my && where_mentions(r.where_clause, "user_id")) {
    return std::unexpected(ambiguous("MY", "WHERE user_id",
                                     "MY desugars to `WHERE user_id = $current_user_id` \xE2\x80\x94 remove the explicit clause.",
                                     start));
  }
  r.span = span_from(start);
  return r;
}

// Gives an empty optional when the keyword is absent. OF is accepted both as a keyword token and
// as an identifier, and the inner statement is read only if a parenthesis follows.
CalResult<std::optional<ContradictionsClause>> Parser::parse_contradictions_clause() {
  if (!at(TokenKind::Contradictions)) return std::optional<ContradictionsClause>();
  ContradictionsClause c;
  c.span = current_span();
  advance();
  if (!eat_exact(TokenKind::Of)) {
    if (at_ident("of")) advance();
  }
  if (at(TokenKind::LParen)) {
    KELNO_TRY(CalStatement inner, parse_paren_statement());
    // The inner value is a whole statement, which may itself hold a RECALL with this clause, so it
    // is boxed to let the types nest.
    c.inner = Box<CalStatement>(std::move(inner));
  }
  return std::optional<ContradictionsClause>(std::move(c));
}

// Takes ownership of the left statement and hands it back unchanged when no set operator follows,
// so it can be called after a statement without looking ahead.
CalResult<CalStatement> Parser::parse_set_op_tail(CalStatement left) {
  auto op_at = [this]() -> std::optional<SetOperator> {
    if (at(TokenKind::Union)) return SetOperator::Union;
    if (at(TokenKind::Intersect)) return SetOperator::Intersect;
    if (at(TokenKind::Except)) return SetOperator::Except;
    return std::nullopt;
  };
  auto first = op_at();
  if (!first) return left;
  SetOpStmt s;
  s.op = *first;
  Span start = current_span();
  advance();
  s.operands.push_back(std::move(left));
  // An operand is either a statement in parentheses or a bare RECALL. The bare form goes straight
  // to the RECALL parser, which does not read set operators, so the loop below collects the chain
  // into one flat list.
  auto read_operand = [this]() -> CalResult<CalStatement> {
    if (at(TokenKind::LParen)) return parse_paren_statement();
    KELNO_TRY(RecallStmt r, parse_recall_stmt());
    return CalStatement{std::move(r)};
  };
  KELNO_TRY(CalStatement second, read_operand());
  s.operands.push_back(std::move(second));
  while (op_at()) {
    // Checked before the next operand is read: with four already held, another operator would make
    // a fifth, which is the "5" in the error.
    if (s.operands.size() >= 4) {
      return std::unexpected(CalError(CalErrorKind::TooManySetOperands, {"5", "4"}, current_span()));
    }
    advance();
    KELNO_TRY(CalStatement next, read_operand());
    s.operands.push_back(std::move(next));
  }
  s.span = span_from(start);
  return CalStatement{std::move(s)};
}

}  // namespace kelno::cal
