// The cursor and the literal readers every statement reader is built from.
#include <cmath>
#include <limits>

#include "cal/classify.hpp"
#include "cal/diagnostic_text.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Gives the statement readers a cursor over the lexed tokens and a reader for each kind of
// literal. tokens_ stays fixed while pos_ moves forward, so a reader that meets the wrong token
// returns an error naming what it expected and what it found. Composite readers build on the small
// ones: parse_field_name joins identifiers, and parse_value and parse_value_list call back into
// parse_value. Bracketed values raise depth_ through enter_level and lower it again once their
// items are read, which bounds the recursion.
constexpr std::string_view kDestructiveHint =
    "CAL cannot destroy data in bulk. The only destructive CAL statement is FORGET <hash>; erasure, "
    "key rotation, and schema changes are host-level operations.";

// Folds A-Z alone by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on the
// locale and bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The caller must rule out negative numbers and NaN first, because casting them to an unsigned
// integer is undefined.
std::uint64_t saturate_u64(double v) {
  // The bound is 2^64, since the largest 64-bit value, 2^64 - 1, has no exact double. Anything
  // from there up would overflow the cast, so 1e30 becomes the maximum instead.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Parser::Parser(std::vector<SpannedToken> tokens, std::string source)
    : tokens_(std::move(tokens)), source_(std::move(source)) {}

// Matches identifier tokens only; a word the lexer turns into its own token kind has to be tested
// with at().
bool Parser::at_ident(std::string_view word) const {
  return at(TokenKind::Ident) && iequals(tokens_[pos_].token.text(), word);
}

// Past the last token there is no position to report, so the default span stands in.
Span Parser::current_span() const { return at_end() ? kDefaultSpan : tokens_[pos_].span; }

// Ends at the last consumed token, so call it after the statement's final token has been passed.
// With a start at 0 and a last token ending at 9 the span is 0 to 9; with nothing consumed the end
// is 0.
Span Parser::span_from(const Span& start) const {
  std::uint64_t end = pos_ > 0 ? tokens_[pos_ - 1].span.end : 0;
  return Span{start.start, end, start.line, start.column};
}

CalError Parser::unexpected_here(std::string expected, std::optional<std::string> hint,
                                 std::string_view end_text) const {
  // At the end of input the error carries just the two texts, without span or hint; a caller that
  // needs the hint there must build its own error.
  if (at_end()) return CalError::unexpected(std::move(expected), std::string(end_text));
  return CalError::unexpected(std::move(expected), tokens_[pos_].token.description(),
                              tokens_[pos_].span, std::move(hint));
}

CalResult<SpannedToken> Parser::expect_exact(TokenKind kind) {
  if (!at(kind)) return std::unexpected(unexpected_here(Token(kind).description()));
  // Copies the token out and then steps past it. On a mismatch the cursor stays put, so the error
  // describes the offending token.
  return tokens_[pos_++];
}

bool Parser::eat_exact(TokenKind kind) {
  if (!at(kind)) return false;
  ++pos_;
  return true;
}

bool Parser::peek_next_is_vars() const {
  // peek() gives a null pointer when no token follows, hence the test before it is read.
  const auto* next = peek();
  return at(TokenKind::With) && next && next->token.is(TokenKind::Vars);
}

CalResult<void> Parser::expect_word(std::string_view word, std::string_view hint) {
  if (at_ident(word)) {
    ++pos_;
    return {};
  }
  return std::unexpected(unexpected_here(std::string(word), std::string(hint), "end of input"));
}

// Each successful call needs a matching leave_level() once the nested part has been read, or later
// siblings would count as nested.
CalResult<void> Parser::enter_level() {
  ++depth_;
  // A depth equal to kMaxDepth still passes; the next level fails and reports kMaxDepth + 1 beside
  // the limit.
  if (depth_ > kMaxDepth) {
    return std::unexpected(CalError(CalErrorKind::NestingTooDeep,
                                    {std::to_string(depth_), std::to_string(kMaxDepth)}, current_span()));
  }
  return {};
}

CalResult<std::string> Parser::parse_label() {
  if (at_end()) return std::unexpected(unexpected_here("label name"));
  const Token& t = tokens_[pos_].token;
  switch (t.kind()) {
    case TokenKind::Ident:
      ++pos_;
      return t.text();
    // Operators, brackets and literals listed here cannot name anything, so they are refused with
    // the cursor left on them.
    case TokenKind::NotEq: case TokenKind::Gte: case TokenKind::Lte: case TokenKind::Gt:
    case TokenKind::Lt: case TokenKind::Eq: case TokenKind::LParen: case TokenKind::RParen:
    case TokenKind::LBracket: case TokenKind::RBracket: case TokenKind::LBrace: case TokenKind::RBrace:
    case TokenKind::Comma: case TokenKind::Pipe: case TokenKind::Slash: case TokenKind::Colon:
    case TokenKind::Dot: case TokenKind::HashLiteral: case TokenKind::Parameter:
    case TokenKind::StringLiteral: case TokenKind::NumberLiteral: case TokenKind::UnterminatedString:
      return std::unexpected(unexpected_here("label name"));
    default:
      // Keywords land here, which lets a reserved word serve as a label; its description is folded
      // to lower case, whereas an identifier above keeps its spelling.
      ++pos_;
      return ascii_lower(t.description());
  }
}

CalResult<std::string> Parser::parse_identifier() {
  if (at_end()) return std::unexpected(unexpected_here("identifier"));
  const auto& st = tokens_[pos_];
  switch (st.token.kind()) {
    // These five keywords double as field names and come back in lower case. Other keywords fall
    // to the default branch and are refused.
    case TokenKind::Scope: case TokenKind::Priority: case TokenKind::On: case TokenKind::When:
    case TokenKind::Bind:
      ++pos_;
      return ascii_lower(st.token.description());
    case TokenKind::Ident:
      // Checked before the cursor moves, and since parse_field_name reads each segment through
      // here, a destructive word is refused anywhere in a dotted path.
      if (is_destructive_keyword(st.token.text())) {
        return std::unexpected(CalError::unexpected("a field name or grain type", st.token.text(), st.span,
                                                    std::string(kDestructiveHint)));
      }
      ++pos_;
      return st.token.text();
    default:
      return std::unexpected(unexpected_here("identifier"));
  }
}

CalResult<std::string> Parser::parse_field_name() {
  KELNO_TRY(std::string path, parse_identifier());
  int dots = 0;
  while (at(TokenKind::Dot)) {
    // Seven dots make eight segments, so the eighth dot is refused before a ninth segment is read.
    if (++dots == 8) {
      std::string escaped;
      for (char c : path) {
        // The path is shown between quotes in the message, so quotes and backslashes inside it are
        // escaped.
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      return std::unexpected(CalError::unexpected(
          "at most 8 segments in a field path" + std::string(26, ' ') + "(got \"" + escaped + "\")", ".",
          tokens_[pos_].span));
    }
    ++pos_;
    KELNO_TRY(std::string name, parse_identifier());
    path += '.';
    path += name;
  }
  return path;
}

CalResult<Value> Parser::parse_value() {
  if (at_end()) return std::unexpected(unexpected_here("a value"));
  const Token& t = tokens_[pos_].token;
  switch (t.kind()) {
    case TokenKind::True: ++pos_; return Value::boolean(true);
    case TokenKind::False: ++pos_; return Value::boolean(false);
    case TokenKind::StringLiteral: { KELNO_TRY(auto s, parse_string_literal()); return Value::string(std::move(s)); }
    case TokenKind::NumberLiteral: { KELNO_TRY(double d, parse_number()); return Value::number(d); }
    case TokenKind::HashLiteral: { KELNO_TRY(auto h, parse_hash_literal()); return Value::hash(std::move(h)); }
    case TokenKind::Parameter: { KELNO_TRY(auto p, parse_parameter()); return Value::parameter(std::move(p)); }
    case TokenKind::LBracket: {
      ++pos_;
      // Nested arrays recurse through parse_value, so the depth check here is what keeps input
      // like [[[[... from exhausting the stack.
      KELNO_TRY_VOID(enter_level());
      std::vector<Value> items;
      // The closing bracket is tested again after each comma, so [] and [1, 2,] are both accepted.
      // In [1 2] the loop stops after 1 and the bracket check below reports the 2.
      while (!at_end() && !at(TokenKind::RBracket)) {
        KELNO_TRY(Value v, parse_value());
        items.push_back(std::move(v));
        if (!eat_exact(TokenKind::Comma)) break;
      }
      leave_level();
      KELNO_TRY_VOID(expect_exact(TokenKind::RBracket));
      return Value::array(std::move(items));
    }
    default:
      return std::unexpected(unexpected_here("a value (string, number, boolean, hash, $parameter, or [array])"));
  }
}

CalResult<std::vector<Value>> Parser::parse_value_list() {
  KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
  KELNO_TRY_VOID(enter_level());
  std::vector<Value> items;
  if (!at_end() && !at(TokenKind::RParen)) {
    for (;;) {
      KELNO_TRY(Value v, parse_value());
      items.push_back(std::move(v));
      if (!eat_exact(TokenKind::Comma)) break;
      // Allows a trailing comma, as in (1, 2,), by stopping before another value is demanded.
      if (at_end() || at(TokenKind::RParen)) break;
    }
  }
  leave_level();
  // The closing token is kept because both checks below place their error at it.
  KELNO_TRY(SpannedToken close, expect_exact(TokenKind::RParen));
  if (items.empty()) {
    return std::unexpected(CalError::unexpected("at least one value inside IN ( ... )", "empty IN list",
                                                close.span, "IN requires one or more values."));
  }
  // Exactly 100 values pass and 101 fail. Repeated values count separately.
  if (items.size() > 100) {
    return std::unexpected(
        CalError(CalErrorKind::InSetTooLarge, {std::to_string(items.size()), "100"}, close.span));
  }
  return items;
}

CalResult<double> Parser::parse_number() {
  if (!at(TokenKind::NumberLiteral)) return std::unexpected(unexpected_here("number literal"));
  return tokens_[pos_++].token.number_value();
}

CalResult<std::uint64_t> Parser::parse_u64() {
  // Saved before parse_number moves the cursor, so the error points at the number and not at what
  // follows it.
  Span noted = current_span();
  KELNO_TRY(double v, parse_number());
  // Accepts whole, finite, non-negative numbers: 3.0 gives 3, while 2.5 and -1 are refused. Values
  // of 2^64 or more are clamped instead of failing.
  if (std::isfinite(v) && v >= 0.0 && std::floor(v) == v) return saturate_u64(v);
  return std::unexpected(CalError(CalErrorKind::InvalidNumber, {plain_number(v)}, noted));
}

// An absent word is not an error: the result is an empty optional and the cursor has not moved.
// Once the word is present, a number must follow.
CalResult<std::optional<std::uint64_t>> Parser::parse_word_number(std::string_view word) {
  // LIMIT has its own token kind, which at_ident cannot match, so it is tested separately.
  bool present = (at(TokenKind::Limit) && iequals(word, "LIMIT")) || at_ident(word);
  if (!present) return std::optional<std::uint64_t>();
  ++pos_;
  // Fractions are cut off, not refused, so 2.9 gives 2. The test comes before truncation: 0.5
  // fails, and the cursor stays on it for the error.
  if (at(TokenKind::NumberLiteral) && tokens_[pos_].token.number_value() >= 1.0) {
    double v = tokens_[pos_++].token.number_value();
    return std::optional<std::uint64_t>(saturate_u64(std::trunc(v)));
  }
  return std::unexpected(unexpected_here("a positive number after " + std::string(word), std::nullopt,
                                         "end of input"));
}

CalResult<std::string> Parser::parse_hash_literal() {
  if (!at(TokenKind::HashLiteral)) {
    return std::unexpected(unexpected_here("hash literal (sha256:...)",
                                           "hash literals use the format sha256:<hex digits>"));
  }
  return tokens_[pos_++].token.text();
}

CalResult<std::string> Parser::parse_string_literal() {
  if (!at(TokenKind::StringLiteral)) {
    return std::unexpected(unexpected_here("string literal", "string values must be enclosed in double quotes"));
  }
  return tokens_[pos_++].token.text();
}

CalResult<std::string> Parser::parse_parameter() {
  if (!at(TokenKind::Parameter)) return std::unexpected(unexpected_here("$parameter"));
  return tokens_[pos_++].token.text();
}

CalResult<Extractor> Parser::parse_extractor() {
  if (eat_exact(TokenKind::Subjects)) return Extractor::Subjects;
  if (eat_exact(TokenKind::Objects)) return Extractor::Objects;
  if (eat_exact(TokenKind::Hashes)) return Extractor::Hashes;
  if (at_end()) return std::unexpected(CalError::unexpected("SUBJECTS, OBJECTS, or HASHES", "<end of query>"));
  return std::unexpected(CalError::unexpected("SUBJECTS, OBJECTS, or HASHES", tokens_[pos_].token.description(),
                                              tokens_[pos_].span));
}

}  // namespace kelno::cal
