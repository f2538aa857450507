// RELATED, NOVELTY, ENTITY ... AT and DERIVED FROM, and the trailing
// namespace set that RELATED and ENTITY may end with. Most words here are
// identifiers compared ignoring ASCII case, not keywords.
#include <cmath>
#include <limits>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses the graph reads, each into its own statement struct with a span from its leading keyword
// to the last token read. Clauses are mostly taken in a fixed order, with the two filters of
// NOVELTY as the exception. RELATED and ENTITY finish by calling the same namespace reader, which
// must come last because it handles nothing after its WHERE clause. The hints show the accepted
// spelling when a required word or namespace form is wrong.
constexpr std::string_view kRelatedHint =
    "the graph walk is spelled RELATED \"<start>\" VIA \"<r1,r2>\" [DIRECTION out|in|both] [DEPTH <n>] [LIMIT <n>]";
constexpr std::string_view kEntityHint =
    "the as-of read is spelled ENTITY \"<subject>\" RELATION \"<relation>\" AT <epoch-ms> [AXIS world|knowledge]";
constexpr std::string_view kNamespaceSetHint =
    "the only WHERE clause these statements take is WHERE namespace IN (\"a\", \"b\")";
constexpr std::string_view kExactNamespaceHint =
    "a graph or as-of read takes exact namespaces, never a prefix scope \xE2\x80\x94 every named namespace is "
    "read-checked as itself";

// Gives a direction one stored spelling, so `OUT` and `Out` both become "out".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Returns an empty list when there is no WHERE. Otherwise the clause must be `namespace IN` with a
// list of quoted, exact names, kept in the order written, duplicates included.
CalResult<std::vector<std::string>> Parser::parse_trailing_namespace_set() {
  std::vector<std::string> names;
  if (!at(TokenKind::Where)) return names;
  advance();
  if (!at_ident("namespace")) return std::unexpected(unexpected_here("namespace", std::string(kNamespaceSetHint), "end of input"));
  advance();
  KELNO_TRY_VOID(expect_exact(TokenKind::In));
  KELNO_TRY(std::vector<Value> values, parse_value_list());
  // This is the last token the value list consumed. Errors about any element point here, at the
  // end of the list, and not at the element itself.
  const Span close = tokens_[pos_ - 1].span;
  for (const Value& value : values) {
    const auto* text = std::get_if<StringValue>(&value.node);
    if (text == nullptr) {
      return std::unexpected(CalError::unexpected("a quoted namespace name", diagnostic_value(value), close));
    }
    // An asterisk anywhere in the name is refused, so "team*" fails just as "*" does.
    if (text->value.find('*') != std::string::npos) {
      return std::unexpected(
          CalError::unexpected("an exact namespace name", text->value, close, std::string(kExactNamespaceHint)));
    }
    names.push_back(text->value);
  }
  return names;
}

// The start, VIA and the relations are required. The relations stay one string here; `"r1,r2"` is
// not split at the comma.
CalResult<CalStatement> Parser::parse_related() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Related));
  RelatedStmt related;
  KELNO_TRY(related.start, parse_string_literal());
  KELNO_TRY_VOID(expect_word("VIA", kRelatedHint));
  KELNO_TRY(related.relations, parse_string_literal());
  if (at_ident("direction")) {
    advance();
    // IN is a keyword token elsewhere in the grammar, so it is matched by kind before the
    // identifier spellings are tried. The text "in" is set directly to match them.
    if (at(TokenKind::In)) {
      related.direction = "in";
    } else if (at_ident("out") || at_ident("in") || at_ident("both")) {
      related.direction = lower_ascii(current()->token.text());
    } else {
      return std::unexpected(unexpected_here("out, in, or both", std::nullopt, "end of input"));
    }
    advance();
  }
  // DEPTH is looked for before LIMIT, so a DEPTH written after LIMIT is not picked up by this
  // statement.
  KELNO_TRY(related.depth, parse_word_number("DEPTH"));
  KELNO_TRY(related.limit, parse_word_number("LIMIT"));
  KELNO_TRY(related.namespaces, parse_trailing_namespace_set());
  related.span = span_from(start);
  return CalStatement{std::move(related)};
}

CalResult<CalStatement> Parser::parse_novelty() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Novelty));
  NoveltyStmt novelty;
  KELNO_TRY(novelty.text, parse_string_literal());
  // SUBJECT and RELATION in either order, each at most once; a repeat ends
  // the statement and is left to the caller.
  for (;;) {
    if (at_ident("subject") && !novelty.subject) {
      advance();
      KELNO_TRY(novelty.subject, parse_string_literal());
    } else if (at_ident("relation") && !novelty.relation) {
      advance();
      KELNO_TRY(novelty.relation, parse_string_literal());
    } else {
      break;
    }
  }
  // LIMIT is looked for once the filters are done; a SUBJECT or RELATION after it is left unread.
  KELNO_TRY(novelty.limit, parse_word_number("LIMIT"));
  novelty.span = span_from(start);
  return CalStatement{std::move(novelty)};
}

// Subject, RELATION and AT are required in that order, while AXIS and the namespace set may be
// left out. With no AXIS, the field keeps the default of the statement struct.
CalResult<CalStatement> Parser::parse_entity_at() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Entity));
  EntityAtStmt entity;
  KELNO_TRY(entity.subject, parse_string_literal());
  KELNO_TRY_VOID(expect_word("RELATION", kEntityHint));
  KELNO_TRY(entity.relation, parse_string_literal());
  if (!at_ident("AT")) return std::unexpected(unexpected_here("AT", std::nullopt, "end of input"));
  advance();
  // Written as a negated comparison so that NaN is refused along with negative numbers; zero is
  // accepted.
  if (!at(TokenKind::NumberLiteral) || !(current()->token.number_value() >= 0.0)) {
    return std::unexpected(unexpected_here("a point in time (epoch milliseconds)", std::nullopt, "end of input"));
  }
  const double at_value = std::trunc(current()->token.number_value());
  // The largest int64 has no exact double and rounds up to 2^63, which is one past the range. The
  // test must therefore be `>=`: a value equal to kMax would overflow the cast, so it is clamped.
  // An ordinary 1700000000000.9 becomes 1700000000000.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  entity.at_ms = at_value >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(at_value);
  advance();
  if (at_ident("axis")) {
    advance();
    // KNOWLEDGE is a keyword token and WORLD a plain identifier, hence the two kinds of test.
    if (at(TokenKind::Knowledge)) {
      entity.axis = "knowledge";
    } else if (at_ident("world")) {
      entity.axis = "world";
    } else {
      return std::unexpected(unexpected_here("world or knowledge", std::nullopt, "end of input"));
    }
    advance();
  }
  KELNO_TRY(entity.namespaces, parse_trailing_namespace_set());
  entity.span = span_from(start);
  return CalStatement{std::move(entity)};
}

// FROM is required here, and a literal hash is the only operand; a parameter does not take its
// place.
CalResult<CalStatement> Parser::parse_derived_from() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Derived));
  KELNO_TRY_VOID(expect_exact(TokenKind::From));
  DerivedFromStmt derived;
  KELNO_TRY(derived.hash, parse_hash_literal());
  derived.span = span_from(start);
  return CalStatement{std::move(derived)};
}

}  // namespace kelno::cal
