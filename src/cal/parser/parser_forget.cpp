// FORGET: one grain by its address, or every grain of one identity
// (FORGET SUBJECT). Erasing a subject always needs a reason; erasing one
// grain needs one only when it overrides a legal hold.
#include <string>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses the two forms of FORGET into one statement. After the FORGET keyword the next word picks
// the branch: SUBJECT leads to a quoted identity, anything else must be a grain hash. Both
// branches then gather WITH options before the reason, so the options must come first in the text.
// The words USER and SCOPE get their own refusal, which spells out the accepted form.
constexpr std::string_view kErasureHint =
    "identity erasure is spelled FORGET SUBJECT \"<id>\" BECAUSE \"<why>\"; scope erasure is not part of the text "
    "grammar";
constexpr std::string_view kHashOptionHint = "FORGET <hash> supports one option: WITH override_hold";
constexpr std::string_view kSubjectOptionHint =
    "FORGET SUBJECT supports two options: WITH text_mentions and WITH override_hold";

// Changes only the bytes a to z and ignores the locale, so a refused `user` is reported as USER.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

CalResult<CalStatement> Parser::parse_forget() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Forget));
  ForgetStmt stmt;
  const bool subject_form = at_ident("SUBJECT");
  // Tested before the hash is parsed, so that these two words fail with the erasure hint and not
  // with a plain hash error.
  if (!subject_form && (at_ident("USER") || at_ident("SCOPE"))) {
    return std::unexpected(CalError::unexpected("a grain hash or SUBJECT", upper_ascii(current()->token.text()),
                                                current()->span, std::string(kErasureHint)));
  }
  if (!subject_form) {
    KELNO_TRY(std::string hash, parse_hash_literal());
    stmt.target = ForgetHashTarget{std::move(hash)};
    // Each WITH carries one option; repeating override_hold just sets the same flag again.
    while (at(TokenKind::With)) {
      advance();
      if (!at_ident("override_hold")) {
        return std::unexpected(unexpected_here("override_hold", std::string(kHashOptionHint), "end of input"));
      }
      advance();
      stmt.override_hold = true;
    }
    if (at(TokenKind::Because) || at(TokenKind::Reason)) {
      KELNO_TRY(stmt.reason, parse_reason(false));
    } else if (stmt.override_hold) {
      // Overriding a hold without a reason is refused here; without the override the reason simply
      // stays unset.
      return std::unexpected(CalError(CalErrorKind::MissingReason, {}, current_span()));
    }
    stmt.span = span_from(start);
    return CalStatement{std::move(stmt)};
  }

  // Steps over the word SUBJECT, which has only been peeked at so far.
  advance();
  KELNO_TRY(std::string user, parse_string_literal());
  stmt.target = ForgetUserTarget{std::move(user)};
  while (at(TokenKind::With)) {
    advance();
    if (at_ident("text_mentions")) {
      stmt.text_mentions = true;
    } else if (at_ident("override_hold")) {
      stmt.override_hold = true;
    } else {
      return std::unexpected(
          unexpected_here("text_mentions or override_hold", std::string(kSubjectOptionHint), "end of input"));
    }
    // Shared by both accepted options: moves past the option word to a possible further WITH.
    advance();
  }
  KELNO_TRY(stmt.reason, parse_reason(false));
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

}  // namespace kelno::cal
