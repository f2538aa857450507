// RUN LOOP [FULL] [WITH min_new(N), if_stale("<duration>")]. The gates are
// read here and nowhere else: the WITH options of other statements do not
// apply, and model or policy settings never belong in statement text.
#include <charconv>
#include <cmath>
#include <limits>

#include "cal/parser/parser.hpp"
#include "core/text/trim.hpp"

namespace kelno::cal {
namespace {

// Turns RUN LOOP and RUN with a saved query's name into statement objects. Both readers start
// after RUN has been consumed and receive its span, so the finished span covers the whole
// statement. The loop gates are converted while parsing: min_new becomes an unsigned count and
// if_stale passes through duration_ms to become milliseconds, with values too large for the
// integer type held at its maximum. Saved-query bindings are collected in the order written.
constexpr std::string_view kOptionsExpected = "min_new(N) or if_stale(\"<dur>\")";
constexpr std::string_view kOptionsHint =
    "RUN LOOP supports WITH min_new(N), if_stale(\"6h\") \xE2\x80\x94 model and policy configuration is host-side, "
    "never statement text";
constexpr std::string_view kDurationExpected = "a duration like \"6h\", \"90m\", or \"2d\"";

bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with an optional point and fraction (at least
// one digit in all), an optional exponent; nothing else, so the words for
// infinity and not-a-number never get through.
bool decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && digit(text[i])) ++i, ++digits;
  }
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" do not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

std::optional<std::int64_t> duration_ms(std::string_view written) {
  // Only the outer white space is dropped: " 6h " is read, but "6 h" leaves "6 " as the number and
  // is refused. The unit must be a lowercase letter.
  const std::string_view text = core::trim_white_space(written);
  if (text.size() < 2) return std::nullopt;
  double factor = 0;
  switch (text.back()) {
    case 'd': factor = 86'400'000.0; break;
    case 'h': factor = 3'600'000.0; break;
    case 'm': factor = 60'000.0; break;
    case 's': factor = 1'000.0; break;
    default: return std::nullopt;
  }
  std::string_view number = text.substr(0, text.size() - 1);
  if (!decimal_number(number)) return std::nullopt;
  // std::from_chars does not accept a leading plus sign, though decimal_number does.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) value = number.front() == '-' ? -0.0 : HUGE_VAL;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // Fractions of a unit count, fractions of a millisecond are cut: "1.5h" gives 1.5 * 3,600,000 =
  // 5,400,000.
  const double ms = std::trunc(value * factor);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The bound is 2^63, the first double too large for the result. Casting it or more would be
  // undefined, so "1e300d" yields the maximum instead; the negated test also catches an infinite
  // product.
  if (!(ms < 9.2233720368547758e18)) return kMax;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

CalResult<CalStatement> Parser::parse_run_loop(const Span& start) {
  advance();  // LOOP
  RunLoopStmt stmt;
  if (at_ident("FULL")) {
    advance();
    stmt.full_sweep = true;
  }
  // FULL has to come before WITH. Options may be in either order, and one given twice keeps the
  // later value.
  if (eat_exact(TokenKind::With)) {
    for (;;) {
      if (at_ident("min_new")) {
        advance();
        KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
        // The negated comparison refuses NaN as well as negative numbers, and the kind test comes
        // first so that current() is read only on a number.
        if (!at(TokenKind::NumberLiteral) || !(current()->token.number_value() >= 0)) {
          return std::unexpected(unexpected_here("a number", std::nullopt, "end of input"));
        }
        const double n = std::trunc(current()->token.number_value());
        advance();
        // Fractions are already cut, so 2.9 becomes 2. From 2^64 upward the cast would be
        // undefined, hence the maximum.
        stmt.min_new = n >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(n);
        KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      } else if (at_ident("if_stale")) {
        advance();
        KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
        // Taken before the string is consumed, so a bad duration is reported at its literal.
        const Span literal = current_span();
        KELNO_TRY(std::string text, parse_string_literal());
        const auto ms = duration_ms(text);
        if (!ms) return std::unexpected(CalError::unexpected(std::string(kDurationExpected), text, literal));
        stmt.if_stale_ms = *ms;
        KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      } else {
        return std::unexpected(
            unexpected_here(std::string(kOptionsExpected), std::string(kOptionsHint), "end of input"));
      }
      if (!eat_exact(TokenKind::Comma)) break;
    }
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

CalResult<CalStatement> Parser::parse_run_saved_query(const Span& start) {
  RunQueryStmt stmt;
  KELNO_TRY(stmt.name, parse_string_literal());
  // Parentheses are optional, and "()" means no bindings: the second eat_exact consumes the
  // closing one and the loop is skipped.
  if (eat_exact(TokenKind::LParen) && !eat_exact(TokenKind::RParen)) {
    for (;;) {
      // Also reached after a comma, so a trailing comma before ")" is an error. Repeated names are
      // not merged.
      if (!at(TokenKind::Parameter)) {
        return std::unexpected(CalError::unexpected(
            "parameter binding ($name = value)", at_end() ? "end of input" : current()->token.description(),
            current_span(), "Parameter bindings use $name = value syntax, e.g. ($user = \"john\")"));
      }
      KELNO_TRY(std::string name, parse_parameter());
      KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
      KELNO_TRY(Value value, parse_value());
      stmt.bindings.emplace_back(std::move(name), std::move(value));
      if (eat_exact(TokenKind::RParen)) break;
      KELNO_TRY_VOID(expect_exact(TokenKind::Comma));
    }
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
