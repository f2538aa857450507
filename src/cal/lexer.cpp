/*
 * Splits CAL source text into tokens with their byte ranges, lines and columns. tokenize_source
 * refuses bidi controls, normalises the text to NFC and passes the result to run, which calls
 * Scanner::step from the end of one token to the start of the next until the text ends. The
 * scanner keeps no position of its own; run tracks the position and line, and turns a NoToken
 * match or an unterminated string into an error. The first error ends the lexing, and no tokens
 * are returned with it.
 */
#include "cal/lexer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cal/diagnostic_text.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

// These tests cover ASCII only and do not depend on the locale; other characters are accepted only
// inside strings, comments and section bodies, apart from the U+017F that may begin a hash.
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_start(char c) { return is_alpha(c) || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Result of one matching step.
struct Match {
  // End means only trivia was left. NoToken means no token begins at start, and start to end then
  // covers the offending character. The token field has meaning only for Token.
  enum class Kind { End, Token, NoToken } kind = Kind::End;
  std::size_t start = 0;
  std::size_t end = 0;
  Token token{TokenKind::Ident};
};

// The value of a decimal literal; overflow gives infinity and underflow zero,
// both with the literal's sign.
double number_value(std::string_view lit) {
  double value = 0.0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  // Any other outcome is treated as out of range, so the caller must pass a well-formed literal,
  // as Scanner::number does.
  if (res.ec == std::errc()) return value;
  bool negative = !lit.empty() && lit[0] == '-';
  // Out of range: decide by the decimal exponent of the first significant digit.
  std::size_t i = negative ? 1 : 0;
  // Counts the integer digits from the first nonzero one. "1e400" gives 1 + 400 = 401, so
  // infinity; "-1e-400" gives 1 - 400 = -399, so negative zero. With no such digit the zeros after
  // the point count instead: "0.001e-400" gives -400 - 2 = -402, so zero.
  long long magnitude = 0;
  bool seen_nonzero = false;
  long long leading_fraction_zeros = 0;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (!seen_nonzero) {
        if (lit[i] != '0') seen_nonzero = true;
        else ++leading_fraction_zeros;
      }
    }
  }
  long long exponent = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) exp_negative = lit[i++] == '-';
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      // Further digits are dropped once the exponent reaches a billion, which keeps it from
      // overflowing and leaves its sign to decide the result.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lit[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  long long decimal_exponent = magnitude > 0 ? magnitude + exponent : exponent - leading_fraction_zeros;
  double result = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

// Matches one token at a given position. It holds only a view, so the text must outlive it, and
// step depends on nothing but the position passed in.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Match step(std::size_t pos) {
    skip_trivia(pos);
    Match m;
    m.start = pos;
    if (pos >= s_.size()) return m;
    char c = s_[pos];
    m.kind = Match::Kind::Token;

    // The hash is tried before the word, or "sha256:" would be split into an identifier and a
    // colon. The byte 0xC5 opens U+017F in UTF-8; it may begin a hash but no identifier.
    if (is_ident_start(c) || c == '\xC5') {
      if (auto hash = hash_literal(pos)) {
        m.end = hash->first;
        m.token = Token(TokenKind::HashLiteral, std::move(hash->second));
        return m;
      }
      if (c == '\xC5') return no_token(pos);
      return word(pos);
    }
    // A minus sign directly before a digit belongs to the number, so "1-2" gives 1 and -2, not a
    // subtraction. "--5" does not get here: skip_trivia has taken it as a comment.
    if (is_digit(c) || (c == '-' && pos + 1 < s_.size() && is_digit(s_[pos + 1]))) {
      return number(pos);
    }
    if (c == '"') return string_literal(pos);
    // The parameter's token holds the name without the dollar sign. In "$1" no name follows, so a
    // Dollar token comes first and then the number 1.
    if (c == '$') {
      if (pos + 1 < s_.size() && is_ident_start(s_[pos + 1])) {
        std::size_t e = pos + 1;
        while (e < s_.size() && is_ident_char(s_[e])) ++e;
        m.end = e;
        m.token = Token(TokenKind::Parameter, std::string(s_.substr(pos + 1, e - pos - 1)));
        return m;
      }
      return symbol(pos, 1, TokenKind::Dollar);
    }
    char n = pos + 1 < s_.size() ? s_[pos + 1] : '\0';
    switch (c) {
      case '-': return n == '>' ? symbol(pos, 2, TokenKind::Arrow) : no_token(pos);
      case '!': return n == '=' ? symbol(pos, 2, TokenKind::NotEq) : no_token(pos);
      // The longer operator is tried first, otherwise ">=" would come out as Gt and Eq.
      case '>': return n == '=' ? symbol(pos, 2, TokenKind::Gte) : symbol(pos, 1, TokenKind::Gt);
      case '<': return n == '=' ? symbol(pos, 2, TokenKind::Lte) : symbol(pos, 1, TokenKind::Lt);
      case '=': return symbol(pos, 1, TokenKind::Eq);
      case '*': return symbol(pos, 1, TokenKind::Asterisk);
      case '(': return symbol(pos, 1, TokenKind::LParen);
      case ')': return symbol(pos, 1, TokenKind::RParen);
      case '[': return symbol(pos, 1, TokenKind::LBracket);
      case ']': return symbol(pos, 1, TokenKind::RBracket);
      case '{': return symbol(pos, 1, TokenKind::LBrace);
      case '}': return symbol(pos, 1, TokenKind::RBrace);
      case ',': return symbol(pos, 1, TokenKind::Comma);
      case ';': return symbol(pos, 1, TokenKind::Semicolon);
      case '|': return symbol(pos, 1, TokenKind::Pipe);
      case '/': return symbol(pos, 1, TokenKind::Slash);
      case ':': return symbol(pos, 1, TokenKind::Colon);
      case '.': return symbol(pos, 1, TokenKind::Dot);
      case '#': return symbol(pos, 1, TokenKind::Hash);
      default: return no_token(pos);
    }
  }

 private:
  // Loops because blanks and "--" comments may alternate. A comment stops at its line break, which
  // the next round skips as a blank; without one it runs to the end of the text. As this runs only
  // between tokens, "--" inside a string is kept.
  void skip_trivia(std::size_t& pos) const {
    for (;;) {
      while (pos < s_.size() && is_blank_char(s_[pos])) ++pos;
      if (pos + 1 < s_.size() && s_[pos] == '-' && s_[pos + 1] == '-') {
        auto nl = s_.find('\n', pos);
        pos = nl == std::string_view::npos ? s_.size() : nl;
        continue;
      }
      return;
    }
  }

  Match symbol(std::size_t pos, std::size_t len, TokenKind kind) const {
    Match m;
    m.kind = Match::Kind::Token;
    m.start = pos;
    m.end = pos + len;
    m.token = Token(kind);
    return m;
  }

  Match no_token(std::size_t pos) const {
    Match m;
    m.kind = Match::Kind::NoToken;
    m.start = pos;
    // Steps over the whole code point, so the text quoted in the error is not cut in the middle of
    // a character.
    std::size_t p = pos;
    core::decode_utf8(s_, p);
    m.end = p;
    return m;
  }

  // "sha256:" (any case; the s may be U+017F) and 8 to 64 hex digits.
  std::optional<std::pair<std::size_t, std::string>> hash_literal(std::size_t pos) const {
    std::size_t p = pos;
    if (s_[p] == '\xC5') {
      if (p + 1 >= s_.size() || s_[p + 1] != '\xBF') return std::nullopt;
      p += 2;
    } else if (lower(s_[p]) == 's') {
      ++p;
    } else {
      return std::nullopt;
    }
    static constexpr std::string_view rest = "ha256:";
    for (char want : rest) {
      if (p >= s_.size() || lower(s_[p]) != want) return std::nullopt;
      ++p;
    }
    // Digits past the 64th are left for the next token. With fewer than 8 there is no hash:
    // "sha256:abc" is read as a word, a colon and another word.
    std::size_t digits = p;
    while (digits < s_.size() && digits - p < 64 && is_hex(s_[digits])) ++digits;
    if (digits - p < 8) return std::nullopt;
    // The token keeps the digits alone, in lower case, so hashes that differ only in case give
    // equal text.
    std::string hex(s_.substr(p, digits - p));
    for (char& ch : hex) ch = lower(ch);
    return std::make_pair(digits, std::move(hex));
  }

  Match word(std::size_t pos) const {
    std::size_t e = pos;
    while (e < s_.size() && is_ident_char(s_[e])) ++e;
    std::string_view w = s_.substr(pos, e - pos);
    Match m;
    m.kind = Match::Kind::Token;
    m.start = pos;
    m.end = e;
    if (auto kw = keyword_from_word(w)) {
      Token t(*kw);
      if (t.is_section_keyword()) {
        // The block becomes part of the keyword's token, whose range then reaches past the closing
        // brace. Without a block, end stays at the end of the keyword.
        auto [end, body] = section_body(e);
        m.end = end;
        m.token = Token::section(*kw, std::move(body));
      } else {
        m.token = t;
      }
      return m;
    }
    m.token = Token(TokenKind::Ident, std::string(w));
    return m;
  }

  // The optional braced block after a section keyword; braces pair by depth,
  // and "{{" / "}}" are stepped over whole.
  std::pair<std::size_t, SectionBody> section_body(std::size_t after_keyword) const {
    std::size_t p = after_keyword;
    while (p < s_.size() && is_blank_char(s_[p])) ++p;
    // Returning after_keyword leaves the blanks and any brace unread, so step later sees the brace
    // as an ordinary LBrace. A block that is not closed is handled the same way below.
    if (p >= s_.size() || s_[p] != '{' || p + 1 >= s_.size()) return {after_keyword, std::nullopt};
    std::size_t body_start = p + 1;
    std::size_t q = body_start;
    int depth = 1;
    while (q < s_.size()) {
      // Doubled braces are tested before single ones and leave depth alone. In "{ {{x}} }" the
      // inner pairs are passed over and the last brace, met at depth 1, closes the block.
      if (q + 1 < s_.size() && s_[q] == '{' && s_[q + 1] == '{') { q += 2; continue; }
      if (q + 1 < s_.size() && s_[q] == '}' && s_[q + 1] == '}') { q += 2; continue; }
      if (s_[q] == '}') {
        if (depth == 1) break;
        --depth;
      } else if (s_[q] == '{') {
        ++depth;
      }
      ++q;
    }
    if (q >= s_.size()) return {after_keyword, std::nullopt};
    std::string_view body = s_.substr(body_start, q - body_start);
    // At most one leading and one trailing line break go, with the blanks on its line.
    std::size_t front = 0;
    while (front < body.size() && (body[front] == ' ' || body[front] == '\t' || body[front] == '\r')) ++front;
    // Blanks go only together with a line break: a body of a line break, "  foo", a line break and
    // two blanks becomes "  foo", while " foo " on one line keeps both blanks.
    if (front < body.size() && body[front] == '\n') body.remove_prefix(front + 1);
    std::size_t back = body.size();
    while (back > 0 && (body[back - 1] == ' ' || body[back - 1] == '\t' || body[back - 1] == '\r')) --back;
    if (back > 0 && body[back - 1] == '\n') body = body.substr(0, back - 1);
    return {q + 1, std::string(body)};
  }

  Match number(std::size_t pos) const {
    std::size_t e = pos;
    if (s_[e] == '-') ++e;
    while (e < s_.size() && is_digit(s_[e])) ++e;
    // The point is taken only when a digit follows, so "1.x" gives 1, a Dot and x.
    if (e + 1 < s_.size() && s_[e] == '.' && is_digit(s_[e + 1])) {
      e += 1;
      while (e < s_.size() && is_digit(s_[e])) ++e;
    }
    if (e < s_.size() && (s_[e] == 'e' || s_[e] == 'E')) {
      std::size_t x = e + 1;
      if (x < s_.size() && (s_[x] == '+' || s_[x] == '-')) ++x;
      // e moves on only when the exponent has a digit. In "2em" the number ends after 2, and "em"
      // is read as the next token.
      if (x < s_.size() && is_digit(s_[x])) {
        while (x < s_.size() && is_digit(s_[x])) ++x;
        e = x;
      }
    }
    Match m;
    m.kind = Match::Kind::Token;
    m.start = pos;
    m.end = e;
    m.token = Token::number(number_value(s_.substr(pos, e - pos)));
    return m;
  }

  // Collects the content with its escapes resolved. A plain line break is allowed inside the
  // string; the end of the text, or a backslash right before either, leaves it unterminated, and
  // run reports that over the range read so far.
  Match string_literal(std::size_t pos) const {
    std::string content;
    std::size_t p = pos + 1;
    Match m;
    m.kind = Match::Kind::Token;
    m.start = pos;
    while (p < s_.size()) {
      char c = s_[p];
      if (c == '"') {
        m.end = p + 1;
        m.token = Token(TokenKind::StringLiteral, std::move(content));
        return m;
      }
      if (c == '\\') {
        if (p + 1 >= s_.size() || s_[p + 1] == '\n') break;
        char e = s_[p + 1];
        switch (e) {
          case 'n': content += '\n'; break;
          case 't': content += '\t'; break;
          case 'r': content += '\r'; break;
          case '\\': content += '\\'; break;
          case '"': content += '"'; break;
          default: {
            // Unknown escapes stay as written, the escaped character whole.
            std::size_t q = p + 1;
            // Decoding from the character after the backslash finds its full length, so a
            // character of several bytes is copied together with the backslash in front of it.
            core::decode_utf8(s_, q);
            content.append(s_.substr(p, q - p));
            p = q;
            // Continues the while loop, passing by the p += 2 below, which fits only escapes of
            // two bytes.
            continue;
          }
        }
        p += 2;
        continue;
      }
      content += c;
      ++p;
    }
    m.end = p;
    m.token = Token(TokenKind::UnterminatedString);
    return m;
  }

  std::string_view s_;
};

}  // namespace

// Refuses the embedding and override controls U+202A to U+202E and the isolates U+2066 to U+2069,
// which can make text display in another order than it is read. Strings and comments are covered
// too, as the check runs over the raw text.
std::expected<void, CalError> check_bidi(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = core::decode_utf8(text, pos);
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "bidi override U+%04X is not permitted",
                    static_cast<unsigned>(cp));
      return std::unexpected(CalError(CalErrorKind::UnsafeCharacter, {buf},
                                      Span{start, pos, 1, start + 1}));
    }
  }
  return {};
}

std::expected<std::vector<SpannedToken>, CalError> Lexer::run(std::string_view text) {
  std::vector<SpannedToken> out;
  // Only an estimate of one token per four bytes; the vector grows if there are more.
  out.reserve(text.size() / 4 + 4);
  Scanner scanner(text);
  std::size_t pos = 0;
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  std::size_t counted_to = 0;
  for (;;) {
    Match m = scanner.step(pos);
    if (m.kind == Match::Kind::End) return out;
    for (std::size_t i = counted_to; i < m.start; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    counted_to = m.start;
    Span span{m.start, m.end, line, m.start - line_start + 1};
    if (m.kind == Match::Kind::NoToken) {
      return std::unexpected(CalError::unexpected(
          "a valid CAL token", debug_quoted(text.substr(m.start, m.end - m.start)), span));
    }
    if (m.token.is(TokenKind::UnterminatedString)) {
      return std::unexpected(CalError(CalErrorKind::UnterminatedString, {}, span));
    }
    out.push_back(SpannedToken{std::move(m.token), std::string(text.substr(m.start, m.end - m.start)), span});
    // A matched token is at least one byte long, so the loop moves forward and ends.
    pos = m.end;
  }
}

std::expected<LexedText, CalError> Lexer::tokenize_source(std::string_view text) {
  if (auto bidi = check_bidi(text); !bidi) return std::unexpected(bidi.error());
  auto nfc = core::to_nfc(text);
  if (!nfc) {
    return std::unexpected(CalError(CalErrorKind::UnsafeCharacter, {"ill-formed UTF-8"}));
  }
  LexedText out;
  // Spans are offsets into this normalised text, which may differ in length from the caller's, so
  // source is returned along with the tokens.
  out.source = std::move(*nfc);
  auto tokens = run(out.source);
  if (!tokens) return std::unexpected(tokens.error());
  out.tokens = std::move(*tokens);
  return out;
}

// Gives up the normalised source, so the spans fit the caller's text only where normalising
// changed nothing.
std::expected<std::vector<SpannedToken>, CalError> Lexer::tokenize(std::string_view text) {
  auto lexed = tokenize_source(text);
  if (!lexed) return std::unexpected(lexed.error());
  return std::move(lexed->tokens);
}

}  // namespace kelno::cal
