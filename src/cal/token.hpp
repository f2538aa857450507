#pragma once
// The CAL token set: 158 keywords (six of them open template sections and
// carry a body), 22 symbols and 6 data tokens. The kinds' numbers 0..185 are
// fixed by their order in token_kinds.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cal/span.hpp"
#include "cal/token_kinds.hpp"

namespace kelno::cal {

enum class TokenKind : std::uint8_t {
#define KELNO_CAL_TOKEN_ENUM(kind, spelling) kind,
  KELNO_CAL_TOKEN_KINDS(KELNO_CAL_TOKEN_ENUM)
#undef KELNO_CAL_TOKEN_ENUM
};

inline constexpr std::size_t kTokenKindCount = 186;
inline constexpr std::uint8_t kFirstSymbol = 158;
inline constexpr std::uint8_t kFirstDataToken = 180;

// The braced body after a section keyword; nullopt is the bare keyword.
// An empty body is distinct from a bare keyword.
using SectionBody = std::optional<std::string>;

class Token {
 public:
  using Payload = std::variant<std::monostate, std::string, double, SectionBody>;

  explicit Token(TokenKind kind) : kind_(kind) {}
  Token(TokenKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  static Token number(double value) {
    Token t(TokenKind::NumberLiteral);
    t.payload_ = value;
    return t;
  }
  static Token section(TokenKind kind, SectionBody body) {
    Token t(kind);
    t.payload_ = std::move(body);
    return t;
  }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind kind) const { return kind_ == kind; }
  bool is_keyword() const { return static_cast<std::uint8_t>(kind_) < kFirstSymbol; }
  bool is_symbol() const {
    auto n = static_cast<std::uint8_t>(kind_);
    return n >= kFirstSymbol && n < kFirstDataToken;
  }
  bool is_section_keyword() const;
  // Text payload of hash, parameter, string and identifier tokens.
  const std::string& text() const;
  double number_value() const;
  const SectionBody& section_body() const;

  // How diagnostics name the token (the found text of CAL-E002).
  std::string description() const;
  // The debug text: Recall, Ident("abc"), NumberLiteral(1.0), Header(Bare).
  std::string debug() const;

  // Same kind and equal payload; numbers by IEEE comparison.
  friend bool operator==(const Token& a, const Token& b);

 private:
  TokenKind kind_;
  Payload payload_;
};

// The fixed spelling of a keyword or symbol; empty for data tokens.
std::string_view spelling(TokenKind kind);
// The kind name as the implementation names it ("Recall", "SyncOption").
std::string_view kind_name(TokenKind kind);
// The keyword whose spelling equals `word` ignoring ASCII case.
std::optional<TokenKind> keyword_from_word(std::string_view word);

struct SpannedToken {
  Token token;
  std::string text;  // the exact slice of the normalised text
  Span span;
};

}  // namespace kelno::cal
