// DESCRIBE and its topic words. A grain-kind name wins over a topic word;
// an unknown identifier is consumed and reads as the schema; a keyword,
// symbol or literal is left to the caller.
#include <array>
#include <utility>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Turns DESCRIBE and the optional words after it into a target holding a topic and, for some
// topics, a name or grain type. Topic words are matched through at_ident, so case does not matter
// and only identifier tokens can hit the table; QUERY is a keyword token and is tested on its own.
// If neither kind of token follows, the target keeps its default values and the cursor stays just
// after DESCRIBE.
std::optional<DescribeTopic> topic_word(const Parser& p) {
  static constexpr std::array<std::pair<std::string_view, DescribeTopic>, 14> kWords{{
      {"schema", DescribeTopic::Schema},       {"capabilities", DescribeTopic::Capabilities},
      {"server", DescribeTopic::Server},       {"fields", DescribeTopic::Fields},
      {"templates", DescribeTopic::Templates}, {"grammar", DescribeTopic::Grammar},
      {"queries", DescribeTopic::Queries},     {"principal", DescribeTopic::Principal},
      {"loop", DescribeTopic::Loop},           {"analyzers", DescribeTopic::Analyzers},
      {"outcomes", DescribeTopic::Outcomes},   {"policy", DescribeTopic::LoopPolicy},
      {"stats", DescribeTopic::Stats},         {"integrity", DescribeTopic::Integrity},
  }};
  for (const auto& [w, topic] : kWords) {
    if (p.at_ident(w)) return topic;
  }
  return std::nullopt;
}

}  // namespace

CalResult<CalStatement> Parser::parse_describe() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Describe));
  DescribeTarget target;
  if (at(TokenKind::Query)) {
    advance();
    target.topic = DescribeTopic::Query;
    KELNO_TRY(target.name, parse_string_literal());
  } else if (at(TokenKind::Ident)) {
    // Both lookups read the current token, so they have to run before advance() moves off it.
    const auto kind = cal::parse_grain_type_plural(current()->token.text());
    const auto topic = topic_word(*this);
    advance();
    if (kind) {
      target.topic = DescribeTopic::GrainType;
      target.grain_type = *kind;
    } else if (topic) {
      target.topic = *topic;
      // FIELDS may be followed by a grain type, but PRINCIPAL must be followed by a string, or the
      // statement fails.
      if (*topic == DescribeTopic::Fields) {
        KELNO_TRY(target.grain_type, parse_grain_type_plural_opt());
      } else if (*topic == DescribeTopic::Principal) {
        KELNO_TRY(target.name, parse_string_literal());
      }
    }
  }
  return CalStatement{DescribeStmt{std::move(target), span_from(start)}};
}

}  // namespace kelno::cal
