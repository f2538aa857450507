// GRANT and REVOKE: verbs ON namespaces TO|FROM "principal" [WITH
// because("why")]. Verbs are lower-cased but not checked against the twelve
// here; the statement checks them when it runs.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Reads GRANT and REVOKE through one shared body parser; the two differ only in their leading
// keyword and in the word before the principal, TO or FROM, which is passed in as a token kind.
// The body is read strictly left to right: verbs, ON, namespaces, closing word, principal,
// optional reason.
constexpr std::string_view kVerbList =
    "a verb (read, write, supersede, delete, erase, loop.run, loop.review, loop.apply, run.execute, run.respond, "
    "run.cancel, admin)";

// ASCII letters only, so verbs compare the same under any locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// RUN, SUPERSEDE and APPLY have token kinds of their own and are matched by kind; other words
// arrive as identifiers and are lower-cased. `Loop.Review` gives "loop", then the dot, then
// "review", joined as "loop.review".
CalResult<std::string> Parser::parse_dcl_verb() {
  std::string word;
  if (at(TokenKind::Run)) word = "run";
  else if (at(TokenKind::Supersede)) word = "supersede";
  else if (at(TokenKind::Ident)) word = ascii_lower(current()->token.text());
  else return std::unexpected(unexpected_here(std::string(kVerbList), std::nullopt, "end of input"));
  advance();
  // Without a dot the single word is the whole verb; once a dot is eaten, a tail is required.
  if (!eat_exact(TokenKind::Dot)) return word;
  std::string tail;
  if (at(TokenKind::Run)) tail = "run";
  else if (at(TokenKind::Apply)) tail = "apply";
  else if (at(TokenKind::Ident)) tail = ascii_lower(current()->token.text());
  else {
    return std::unexpected(unexpected_here("the dotted verb tail (run, review, apply, execute, respond, cancel)",
                                           std::nullopt, "end of input"));
  }
  advance();
  return word + "." + tail;
}

CalResult<DclBody> Parser::parse_dcl_body(TokenKind closing) {
  DclBody body;
  // The body runs before the comma test, so at least one verb is needed and a trailing comma is an
  // error.
  do {
    KELNO_TRY(std::string verb, parse_dcl_verb());
    body.verbs.push_back(std::move(verb));
  } while (eat_exact(TokenKind::Comma));
  KELNO_TRY_VOID(expect_exact(TokenKind::On));
  do {
    // Namespace names keep their case, unlike verbs. A bare asterisk is stored as the text "*",
    // the same value a quoted "*" would give.
    if (at(TokenKind::Asterisk)) body.namespaces.emplace_back("*");
    else if (at(TokenKind::StringLiteral) || at(TokenKind::Ident)) body.namespaces.push_back(current()->token.text());
    else return std::unexpected(unexpected_here("a namespace or *", std::nullopt, "end of input"));
    advance();
  } while (eat_exact(TokenKind::Comma));
  KELNO_TRY_VOID(expect_exact(closing));
  KELNO_TRY(body.principal, parse_string_literal());
  if (eat_exact(TokenKind::With)) {
    // Either keyword, BECAUSE or REASON, opens the option; the parentheses are required.
    if (!at(TokenKind::Because) && !at(TokenKind::Reason)) {
      return std::unexpected(unexpected_here("because(\"<why>\")",
                                             "GRANT/REVOKE support exactly one option: WITH because(\"<why>\")",
                                             "end of input"));
    }
    advance();
    KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
    KELNO_TRY(std::string reason, parse_string_literal());
    KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
    // Assigned only when the option was given, so an omitted reason stays distinct from an empty
    // one.
    body.reason = std::move(reason);
  }
  return body;
}

CalResult<CalStatement> Parser::parse_grant() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Grant));
  KELNO_TRY(DclBody body, parse_dcl_body(TokenKind::To));
  return CalStatement{GrantStmt{std::move(body), span_from(start)}};
}

CalResult<CalStatement> Parser::parse_revoke() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Revoke));
  KELNO_TRY(DclBody body, parse_dcl_body(TokenKind::From));
  return CalStatement{RevokeStmt{std::move(body), span_from(start)}};
}

}  // namespace kelno::cal
