// PURGE OLDER THAN <n><d|h|m> [TYPE <t>] [LIMIT <n>] [IN "<ns>"] BECAUSE
// "<why>": the retention sweep. The clauses come in any order, each once; a
// repeated one ends the list and so meets the reason check.
#include <cmath>
#include <limits>
#include <string>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses the retention sweep in three stages: the fixed words with the age, then the optional
// clauses, then the reason. The age is turned into days at once, so the statement holds one unit
// whatever was written. Clause fields double as the record of what has been seen, which is how a
// second use of a clause is noticed.
constexpr std::string_view kRetentionHint =
    "the retention sweep is spelled PURGE OLDER THAN <n><d|h|m> [TYPE <t>] [IN \"<ns>\"] BECAUSE \"<why>\"";
constexpr std::string_view kUnitExpected = "an age unit: d, h, or m";

// Applied to the unit and the grain type, so `90D` and `TYPE Event` are read as "d" and "event".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Fractions dropped; past the range, the largest value.
std::uint64_t truncate_u64(double v) {
  // The literal rounds to 2^64 as a double, so `>=` catches every value the cast could not hold.
  // Callers must rule out negative numbers and NaN first, as the LIMIT check does.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

CalResult<CalStatement> Parser::parse_purge() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Purge));
  for (std::string_view word : {"OLDER", "THAN"}) {
    if (!at_ident(word)) {
      // At the end of the text there is no token to point to, so the error carries no span.
      if (at_end()) {
        return std::unexpected(CalError::unexpected(std::string(word), "end of input", std::nullopt,
                                                    std::string(kRetentionHint)));
      }
      return std::unexpected(unexpected_here(std::string(word), std::string(kRetentionHint)));
    }
    advance();
  }
  // The negated test also refuses NaN. Zero is refused, so the sweep has an age above zero.
  if (!at(TokenKind::NumberLiteral) || !(current()->token.number_value() > 0.0)) {
    return std::unexpected(unexpected_here("a positive age like 90d, 6h, or 30m", std::nullopt, "end of input"));
  }
  const double amount = current()->token.number_value();
  advance();
  // The number and its unit are separate tokens: `90d` is read as 90 and then the identifier d.
  if (!at(TokenKind::Ident)) {
    constexpr std::string_view kOneWord = "write the age as one word, e.g. 90d";
    if (at_end()) {
      return std::unexpected(
          CalError::unexpected(std::string(kUnitExpected), "end of input", std::nullopt, std::string(kOneWord)));
    }
    return std::unexpected(unexpected_here(std::string(kUnitExpected), std::string(kOneWord)));
  }
  const std::string unit = lower_ascii(current()->token.text());
  PurgeStmt stmt;
  if (unit == "d") {
    stmt.min_age_days = amount;
  } else if (unit == "h") {
    // Days are fractional, so `6h` is stored as 0.25.
    stmt.min_age_days = amount / 24.0;
  } else if (unit == "m") {
    // Here m means minutes, 1440 to the day: `30m` is about 0.0208 days. It does not mean months.
    stmt.min_age_days = amount / 1440.0;
  } else {
    return std::unexpected(
        CalError::unexpected(std::string(kUnitExpected), std::string(current()->token.text()), current()->span));
  }
  advance();

  for (;;) {
    if (at_ident("TYPE") && !stmt.grain_type) {
      advance();
      if (!at(TokenKind::Ident)) return std::unexpected(unexpected_here("a grain type, e.g. event", std::nullopt, "end of input"));
      // The type name is only lower-cased, not checked against the known grain types here.
      stmt.grain_type = lower_ascii(current()->token.text());
      advance();
    } else if (at(TokenKind::Limit) && !stmt.limit) {
      advance();
      // Testing for 1 before truncation keeps a fraction such as 0.5 from becoming a limit of 0;
      // 2.9 passes and becomes 2.
      if (!at(TokenKind::NumberLiteral) || !(current()->token.number_value() >= 1.0)) {
        return std::unexpected(unexpected_here("a positive LIMIT", std::nullopt, "end of input"));
      }
      stmt.limit = truncate_u64(current()->token.number_value());
      advance();
    } else if (at(TokenKind::In) && !stmt.namespace_name) {
      advance();
      KELNO_TRY(stmt.namespace_name, parse_string_literal());
    } else {
      break;
    }
  }
  // Reached when the next token starts no unused clause, so the reason must come after the
  // optional clauses.
  KELNO_TRY(stmt.reason, parse_reason(false));
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
