// Grain-type names in statements and WHERE conditions.
#include <array>
#include <utility>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// The lookup tables below hold lower-case words, so input is lowered before it is compared:
// "Beliefs" matches "beliefs".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Suggests a valid grain type for a word that is close in meaning. The result is only text for an
// error message; the word is never accepted in place of the type.
std::optional<std::string> plural_synonym_hint(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTable{{
      {"belief", "facts"}, {"beliefs", "facts"}, {"action", "tools"}, {"actions", "tools"},
      {"toolcalls", "tools"}, {"tool_call", "tools"}, {"tool_calls", "tools"}, {"episode", "events"},
      {"episodes", "events"}, {"checkpoint", "states"}, {"checkpoints", "states"},
  }};
  std::string w = ascii_lower(word);
  for (const auto& [from, to] : kTable) {
    // A row left unfilled in the array would have an empty key, and the emptiness test keeps such
    // a row from matching an empty word.
    if (!from.empty() && w == from) return "did you mean \"" + std::string(to) + "\"?";
  }
  return std::nullopt;
}

std::optional<std::string> singular_synonym_hint(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTable{{
      {"belief", "fact"}, {"episode", "event"}, {"toolcall", "tool"}, {"tool_call", "tool"},
      {"checkpoint", "state"},
  }};
  std::string w = ascii_lower(word);
  for (const auto& [from, to] : kTable) {
    if (w == from) return "did you mean \"" + std::string(to) + "\"?";
  }
  return std::nullopt;
}

// Singular words RECALL refuses with a pointer to their plural.
std::optional<std::string_view> plural_of_refused_singular(std::string_view lowered) {
  // The argument must already be in lower case. The returned view refers to a string literal, so
  // it stays valid after the call.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"fact", "facts"}, {"tool", "tools"}, {"goal", "goals"}, {"event", "events"}, {"state", "states"},
      {"consent", "consents"}, {"workflow", "workflows"}, {"reasoning", "reasonings"},
      {"consensus", "consensuses"},
  }};
  for (const auto& [from, to] : kTable) {
    if (lowered == from) return to;
  }
  return std::nullopt;
}

// The engine's own relation vocabulary: an "mg:" relation outside it draws
// CAL-W001 when a condition names it.
bool is_known_relation(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kRelations{
      "mg:perceives", "mg:state_at", "mg:knows", "mg:infers", "mg:learned", "mg:owned_by",
      "mg:said", "mg:did", "mg:handed_off_to", "mg:agrees_with", "mg:requires_steps", "mg:intends",
      "mg:depends_on", "mg:permits", "mg:revokes", "mg:prohibits", "mg:requires", "mg:prefers",
      "mg:avoids", "mg:dislikes", "mg:delegates_to", "mg:has_capability", "mg:assigned_to",
      "mg:capable_of"};
  // The match is exact, including case, so "mg:Knows" is not a known relation.
  for (auto r : kRelations) {
    if (name == r) return true;
  }
  // Step actions are an open family recognised by prefix. Something must follow the final colon:
  // "mg:step_action:run" is known, the bare prefix is not.
  constexpr std::string_view step = "mg:step_action:";
  return name.size() > step.size() && name.starts_with(step);
}

std::optional<CalWarning> validate_relation(std::string_view name, const Span& span) {
  // Only the "mg:" namespace is checked: "mg:foo" draws a warning, while "foo" passes silently
  // because names outside the prefix belong to the user. The condition is kept in both cases.
  if (name.size() < 3 || !name.starts_with("mg:") || is_known_relation(name)) return std::nullopt;
  return CalWarning(CalWarningKind::UnknownRelation, {std::string(name)}, span);
}

Condition make(Condition::Node node, Span span) { return Condition{std::move(node), span}; }

}  // namespace

CalResult<GrainTypePlural> Parser::parse_grain_type_plural() {
  if (at_end()) return std::unexpected(CalError::unexpected("grain type", "<end of query>"));
  // The token for all types is its own kind, so it is handled before the identifier branch.
  if (eat_exact(TokenKind::All)) return GrainTypePlural::All;
  const auto& st = *current();
  if (st.token.is(TokenKind::Ident)) {
    const std::string& word = st.token.text();
    // Runs before the general lookup, so these singular forms are refused whatever that lookup
    // would accept. "Fact" is lowered for the comparison but quoted as written in the error.
    if (auto plural = plural_of_refused_singular(ascii_lower(word))) {
      return std::unexpected(CalError(CalErrorKind::UnknownGrainType, {word}, st.span,
                                      "did you mean \"" + std::string(*plural) +
                                          "\"? RECALL requires the plural form."));
    }
    // The cal:: qualifier is needed: inside the class, the plain name would find this member
    // function instead of the free lookup function. The token is consumed only after a match.
    if (auto kind = cal::parse_grain_type_plural(word)) {
      advance();
      return *kind;
    }
    return std::unexpected(CalError(CalErrorKind::UnknownGrainType, {word}, st.span, plural_synonym_hint(word)));
  }
  return std::unexpected(CalError::unexpected(
      "grain type (facts, events, states, ...)", st.token.description(), st.span,
      "valid grain types: facts, events, states, workflows, tools, observations, goals, reasonings, "
      "consensuses, consents, skills, *"));
}

CalResult<GrainTypeSingular> Parser::parse_grain_type_singular() {
  if (at_end()) return std::unexpected(CalError::unexpected("grain type", "<end of query>"));
  // "observation" has its own token kind, so it would fail the identifier test below if it were
  // not taken first.
  if (eat_exact(TokenKind::Observation)) return GrainTypeSingular::Observation;
  const auto& st = *current();
  if (!st.token.is(TokenKind::Ident)) {
    return std::unexpected(CalError::unexpected("grain type (fact, event, state, ...)", st.token.description(), st.span));
  }
  if (auto kind = cal::parse_grain_type_singular(st.token.text())) {
    advance();
    return *kind;
  }
  return std::unexpected(
      CalError(CalErrorKind::UnknownGrainType, {st.token.text()}, st.span, singular_synonym_hint(st.token.text())));
}

// Has three outcomes: a type, which is consumed; an empty optional, with the token left for the
// caller to read as something else; or an error for a known synonym. So "beliefs" fails with a
// hint, while an unrelated word simply means that no type was given.
CalResult<std::optional<GrainTypePlural>> Parser::parse_grain_type_plural_opt() {
  if (at(TokenKind::Ident)) {
    const auto& st = *current();
    if (auto kind = cal::parse_grain_type_plural(st.token.text())) {
      advance();
      return std::optional<GrainTypePlural>(*kind);
    }
    if (auto hint = plural_synonym_hint(st.token.text())) {
      return std::unexpected(CalError(CalErrorKind::UnknownGrainType, {st.token.text()}, st.span, hint));
    }
    return std::optional<GrainTypePlural>();
  }
  if (eat_exact(TokenKind::All)) return std::optional<GrainTypePlural>(GrainTypePlural::All);
  return std::optional<GrainTypePlural>();
}

// The clause is optional, so a missing WHERE is a success with an empty value. The stored span
// covers the WHERE keyword alone.
CalResult<std::optional<WhereClause>> Parser::parse_where_clause() {
  if (!at(TokenKind::Where)) return std::optional<WhereClause>();
  Span where = current_span();
  advance();
  KELNO_TRY(Condition c, parse_condition_or());
  return std::optional<WhereClause>(WhereClause{where, std::move(c)});
}

// The lowest level of precedence. Operands come from parse_condition_and, so "a OR b AND c" groups
// as a OR (b AND c). The loop nests to the left: "a OR b OR c" becomes (a OR b) OR c, and each new
// node's span starts at the first operand.
CalResult<Condition> Parser::parse_condition_or() {
  Span noted = current_span();
  KELNO_TRY(Condition left, parse_condition_and());
  while (eat_exact(TokenKind::Or)) {
    KELNO_TRY(Condition right, parse_condition_and());
    left = make(OrCond{std::move(left), std::move(right)}, span_from(noted));
  }
  return left;
}

CalResult<Condition> Parser::parse_condition_and() {
  Span noted = current_span();
  KELNO_TRY(Condition left, parse_condition_unary());
  while (eat_exact(TokenKind::And)) {
    KELNO_TRY(Condition right, parse_condition_unary());
    left = make(AndCond{std::move(left), std::move(right)}, span_from(noted));
  }
  return left;
}

// NOT binds tighter than AND, since its operand is a single primary: "NOT a AND b" means (NOT a)
// AND b. The node's span is only the NOT keyword.
CalResult<Condition> Parser::parse_condition_unary() {
  if (at(TokenKind::Not)) {
    Span not_span = current_span();
    advance();
    KELNO_TRY(Condition inner, parse_condition_primary());
    return make(NotCond{std::move(inner)}, not_span);
  }
  return parse_condition_primary();
}

// Advances only when a category matched, so on an empty result the caller can go on to test the
// same token for NULL. Seven categories are keyword tokens; the other three arrive as plain
// identifiers.
std::optional<std::string> Parser::try_parse_relation_category() {
  if (at_end()) return std::nullopt;
  std::optional<std::string> category;
  switch (current()->token.kind()) {
    case TokenKind::Preference: category = "preference"; break;
    case TokenKind::Knowledge: category = "knowledge"; break;
    case TokenKind::Permission: category = "permission"; break;
    case TokenKind::Interaction: category = "interaction"; break;
    case TokenKind::Agency: category = "agency"; break;
    case TokenKind::Lifecycle: category = "lifecycle"; break;
    case TokenKind::Observation: category = "observation"; break;
    default:
      if (at_ident("workflow")) category = "workflow";
      else if (at_ident("consensus")) category = "consensus";
      else if (at_ident("governance")) category = "governance";
      break;
  }
  if (category) advance();
  return category;
}

CalResult<Condition> Parser::parse_condition_primary() {
  if (at(TokenKind::LParen)) {
    advance();
    // parse_condition_or can come back here through nested parentheses, so each pair raises the
    // nesting level, and enter_level can stop input that goes too deep. The parentheses leave no
    // node of their own; the inner condition is returned as it is.
    KELNO_TRY_VOID(enter_level());
    KELNO_TRY(Condition inner, parse_condition_or());
    leave_level();
    KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
    return inner;
  }
  Span noted = current_span();
  // Every remaining form starts with a field name, and the token after it selects the kind of
  // condition. The end check comes next because that token is dereferenced straight away.
  KELNO_TRY(std::string field, parse_field_name());
  if (at_end()) return std::unexpected(CalError::unexpected("comparison operator", "<end of query>"));
  const Token& t = current()->token;
  auto next_is = [this](TokenKind k) { const auto* n = peek(); return n && n->token.is(k); };

  // Needs both words. A field followed by NOT and something other than IN matches no branch and
  // ends at the operator error at the bottom.
  if (t.is(TokenKind::Not) && next_is(TokenKind::In)) {
    advance();
    advance();
    KELNO_TRY(auto values, parse_value_list());
    return make(NotInCond{std::move(field), std::move(values)}, span_from(noted));
  }
  if (t.is(TokenKind::In)) {
    // A parameter may stand in for the list. It is wrapped as the only element, so InCond has the
    // same shape as for a written list.
    if (next_is(TokenKind::Parameter)) {
      advance();
      KELNO_TRY(std::string name, parse_parameter());
      std::vector<Value> values;
      values.push_back(Value::parameter(std::move(name)));
      return make(InCond{std::move(field), std::move(values)}, span_from(noted));
    }
    advance();
    KELNO_TRY(auto values, parse_value_list());
    return make(InCond{std::move(field), std::move(values)}, span_from(noted));
  }
  // INCLUDE and EXCLUDE build the same nodes as IN and NOT IN: tags INCLUDE ["a", "b"] becomes an
  // InCond with two values. They differ in what they accept, namely an array literal or one
  // parameter. The messages speak of tags, but the field name is not checked here.
  if (t.is(TokenKind::Include) || t.is(TokenKind::Exclude)) {
    bool include = t.is(TokenKind::Include);
    advance();
    Span value_span = current_span();
    KELNO_TRY(Value v, parse_value());
    std::vector<Value> values;
    if (auto* arr = std::get_if<ArrayValue>(&v.node)) {
      values = std::move(arr->values);
    } else if (std::holds_alternative<ParameterValue>(v.node)) {
      values.push_back(std::move(v));
    } else {
      return std::unexpected(CalError::unexpected(
          include ? "array literal `[...]` after INCLUDE" : "array literal `[...]` after EXCLUDE",
          std::string(value_kind_name(v)), value_span,
          include ? "tags INCLUDE requires an array, e.g. tags INCLUDE [\"tag1\", \"tag2\"]"
                  : "tags EXCLUDE requires an array, e.g. tags EXCLUDE [\"tag1\"]"));
    }
    if (include) return make(InCond{std::move(field), std::move(values)}, span_from(noted));
    return make(NotInCond{std::move(field), std::move(values)}, span_from(noted));
  }
  if (t.is(TokenKind::Is)) {
    advance();
    bool negated = eat_exact(TokenKind::Not);
    // Categories are tried only without NOT, so "IS NOT preference" fails at the expected NULL.
    // After a plain IS, a token that is no category is left in place and must be NULL.
    if (!negated) {
      if (auto category = try_parse_relation_category()) {
        return make(IsCategoryCond{std::move(field), std::move(*category)}, span_from(noted));
      }
    }
    KELNO_TRY_VOID(expect_exact(TokenKind::Null));
    if (negated) return make(IsNotNullCond{std::move(field)}, span_from(noted));
    return make(IsNullCond{std::move(field)}, span_from(noted));
  }
  std::optional<Comparator> cmp;
  switch (t.kind()) {
    case TokenKind::Eq: cmp = Comparator::Eq; break;
    case TokenKind::NotEq: cmp = Comparator::NotEq; break;
    case TokenKind::Gte: cmp = Comparator::Gte; break;
    case TokenKind::Lte: cmp = Comparator::Lte; break;
    case TokenKind::Gt: cmp = Comparator::Gt; break;
    case TokenKind::Lt: cmp = Comparator::Lt; break;
    default: break;
  }
  if (cmp) {
    advance();
    Span value_span = current_span();
    KELNO_TRY(Value v, parse_value());
    // A relation name outside the known vocabulary warns but does not fail, whichever comparator
    // is used. Only string values are checked, so a parameter passes without a warning. This must
    // run before `field` is moved into the node below.
    if (field == "relation") {
      if (auto* s = std::get_if<StringValue>(&v.node)) {
        if (auto w = validate_relation(s->value, value_span)) push_warning(std::move(*w));
      }
    }
    return make(ComparisonCond{std::move(field), *cmp, std::move(v)}, span_from(noted));
  }
  if (at_ident("starts")) {
    advance();
    // WITH is optional, so both STARTS WITH "a" and STARTS "a" are accepted. STARTS and CONTAINS
    // are matched as plain words and take only a string literal.
    eat_exact(TokenKind::With);
    KELNO_TRY(std::string text, parse_string_literal());
    return make(StartsWithCond{std::move(field), std::move(text)}, span_from(noted));
  }
  if (at_ident("contains")) {
    advance();
    KELNO_TRY(std::string text, parse_string_literal());
    return make(ContainsCond{std::move(field), std::move(text)}, span_from(noted));
  }
  return std::unexpected(unexpected_here(
      "comparison operator (=, !=, >=, <=, >, <), IN, IS, CONTAINS, STARTS WITH, INCLUDE, or EXCLUDE"));
}

}  // namespace kelno::cal
