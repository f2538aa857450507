/*
 * Maps token kinds to their spellings and names, finds keywords from words, and reads, prints and
 * compares tokens. The two tables are expanded from one token list, so a kind's number is its
 * index in both. The payload accessors return a neutral value instead of throwing when a token
 * holds another payload, and the printing and comparing code relies on that.
 */
#include "cal/token.hpp"

#include <array>
#include <unordered_map>

#include "cal/diagnostic_text.hpp"

namespace kelno::cal {
namespace {

// A list longer than kTokenKindCount fails to compile, but a shorter one would silently leave
// empty entries at the end.
constexpr std::array<std::string_view, kTokenKindCount> kSpellings{
#define KELNO_CAL_TOKEN_SPELLING(kind, spelling) std::string_view(spelling),
    KELNO_CAL_TOKEN_KINDS(KELNO_CAL_TOKEN_SPELLING)
#undef KELNO_CAL_TOKEN_SPELLING
};

constexpr std::array<std::string_view, kTokenKindCount> kNames{
#define KELNO_CAL_TOKEN_NAME(kind, spelling) std::string_view(#kind),
    KELNO_CAL_TOKEN_KINDS(KELNO_CAL_TOKEN_NAME)
#undef KELNO_CAL_TOKEN_NAME
};

// Built once on first use and never freed, so lookups during program exit still work. The keys are
// views of the string literals in kSpellings.
const std::unordered_map<std::string_view, TokenKind>& keyword_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, TokenKind>();
    // Stops before the symbols and data tokens, so their spellings can never be found as keywords.
    for (std::size_t i = 0; i < kFirstSymbol; ++i) {
      m->emplace(kSpellings[i], static_cast<TokenKind>(i));
    }
    return m;
  }();
  return *map;
}

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::string_view spelling(TokenKind kind) { return kSpellings[static_cast<std::size_t>(kind)]; }
std::string_view kind_name(TokenKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<TokenKind> keyword_from_word(std::string_view word) {
  // The longest keyword is 23 bytes; anything longer is an identifier.
  if (word.empty() || word.size() > 24) return std::nullopt;
  // The length check above keeps the copy inside this buffer; the two limits must change together.
  char upper[24];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only ASCII letters are folded, so a spelling must be in upper case to be found.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  const auto& map = keyword_map();
  auto it = map.find(std::string_view(upper, word.size()));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// debug and operator== depend on this list. A section kind left out would be compared by text(),
// which is empty for a section body, so tokens with different bodies would count as equal.
bool Token::is_section_keyword() const {
  switch (kind_) {
    case TokenKind::Header:
    case TokenKind::Element:
    case TokenKind::ElementSummary:
    case TokenKind::ElementOmit:
    case TokenKind::SourceBreak:
    case TokenKind::Footer:
      return true;
    default:
      return false;
  }
}

const std::string& Token::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_text();
}

double Token::number_value() const {
  if (auto* d = std::get_if<double>(&payload_)) return *d;
  return 0.0;
}

const SectionBody& Token::section_body() const {
  static const SectionBody bare;
  if (auto* b = std::get_if<SectionBody>(&payload_)) return *b;
  return bare;
}

// The text is put between the quotes unescaped here, whereas debug passes it through debug_quoted.
std::string Token::description() const {
  switch (kind_) {
    case TokenKind::HashLiteral: return "sha256:" + text();
    case TokenKind::Parameter: return "$" + text();
    case TokenKind::StringLiteral: return "\"" + text() + "\"";
    case TokenKind::UnterminatedString: return "unterminated string";
    case TokenKind::NumberLiteral: return plain_number(number_value());
    case TokenKind::Ident: return text();
    default: return std::string(spelling(kind_));
  }
}

std::string Token::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
      return out + "(" + debug_quoted(text()) + ")";
    case TokenKind::NumberLiteral:
      return out + "(" + debug_number(number_value()) + ")";
    default:
      break;
  }
  if (is_section_keyword()) {
    const auto& body = section_body();
    return out + (body ? "(Body(" + debug_quoted(*body) + "))" : std::string("(Bare)"));
  }
  return out;
}

// Number tokens holding NaN are unequal even to themselves. Plain keywords and symbols have no
// text, so they reach the last line with two empty strings and are equal by kind alone.
bool operator==(const Token& a, const Token& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == TokenKind::NumberLiteral) return a.number_value() == b.number_value();
  if (a.is_section_keyword()) return a.section_body() == b.section_body();
  return a.text() == b.text();
}

}  // namespace kelno::cal
