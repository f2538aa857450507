// REMEMBER (content with optional capture metadata) and BATCH (one to ten
// complete statements, each with its own trailing clauses).
#include <string>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Reads REMEMBER and BATCH. REMEMBER fills one content string and up to three optional metadata
// slots, choosing the slot from the key before reading its parenthesised value. BATCH hands its
// entries one after another to parse_statement_full, which reads a whole statement with its
// trailing clauses, and collects the results up to a fixed limit. Labels and separators are
// consumed between entries and leave no trace in the statement.
constexpr std::string_view kRememberExpected = "session(\"<id>\"), role(\"<r>\"), or run(\"<id>\")";
constexpr std::size_t kMaxBatchEntries = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only: 'R' is 82 and becomes 114, 'r'. Other bytes, including those of
    // UTF-8 sequences, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Statement starts that are never read as a batch entry's label.
bool starts_statement(TokenKind kind) {
  switch (kind) {
    case TokenKind::Recall: case TokenKind::Assemble: case TokenKind::Explain: case TokenKind::Exists:
    case TokenKind::History: case TokenKind::Describe: case TokenKind::Batch: case TokenKind::Coalesce:
    case TokenKind::Drop: case TokenKind::Run: case TokenKind::Add: case TokenKind::Accumulate:
    case TokenKind::Supersede: case TokenKind::Revert: case TokenKind::Forget: case TokenKind::Purge:
    case TokenKind::Report:
      return true;
    default:
      return false;
  }
}

}  // namespace

CalResult<CalStatement> Parser::parse_remember() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Remember));
  RememberStmt rem;
  KELNO_TRY(rem.content, parse_string_literal());
  if (at(TokenKind::With)) {
    advance();
    // The loop dereferences current() at once, so the end of input has to be ruled out here and
    // again after each comma.
    if (at_end()) return std::unexpected(CalError::unexpected(std::string(kRememberExpected), "end of input"));
    for (;;) {
      const SpannedToken& key = *current();
      std::optional<std::string>* slot = nullptr;
      // RUN is a keyword token, so it is matched by kind, while session and role are matched as
      // plain words.
      if (key.token.is(TokenKind::Run)) slot = &rem.run_id;
      else if (at_ident("session")) slot = &rem.session_id;
      else if (at_ident("role")) slot = &rem.role;
      else if (key.token.is(TokenKind::Ident)) {
        return std::unexpected(CalError::unexpected(
            std::string(kRememberExpected), lower(key.token.text()), key.span,
            "REMEMBER carries capture metadata only \xE2\x80\x94 fact extraction is host configuration (the "
            "model= or llm_cmd= keyword of remember())"));
      } else {
        // Reached by tokens that are not identifiers, including "," after a comma.
        return std::unexpected(CalError::unexpected(std::string(kRememberExpected), key.token.description(), key.span));
      }
      advance();
      KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
      KELNO_TRY(std::string value, parse_string_literal());
      KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      *slot = std::move(value);  // a key given twice keeps the later value
      if (!at(TokenKind::Comma)) break;
      advance();
      if (at_end()) return std::unexpected(CalError::unexpected(std::string(kRememberExpected), "end of input"));
    }
  }
  rem.span = span_from(start);
  return CalStatement{std::move(rem)};
}

CalResult<CalStatement> Parser::parse_batch() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Batch));
  KELNO_TRY_VOID(expect_exact(TokenKind::LBrace));
  // Taken before the entries are read and given back after the loop, so a batch nested inside an
  // entry takes its level on top of this one.
  KELNO_TRY_VOID(enter_level());
  BatchStmt batch;
  while (!at_end() && !at(TokenKind::RBrace)) {
    // Checked before an entry is read: after ten entries, anything but "}" is refused at the token
    // where the eleventh would begin.
    if (batch.statements.size() == kMaxBatchEntries) {
      return std::unexpected(CalError(CalErrorKind::TooManyPipelineStages,
                                      {std::to_string(kMaxBatchEntries + 1), std::to_string(kMaxBatchEntries)},
                                      current_span()));
    }
    // A label ("name:") names nothing and is dropped.
    if (!starts_statement(current()->token.kind()) && peek() && peek()->token.is(TokenKind::Colon)) {
      // One step passes the label, the other its colon, leaving the cursor on the statement.
      advance();
      advance();
    }
    KELNO_TRY(BatchEntry entry, parse_statement_full());
    batch.statements.push_back(std::move(entry));
    // Separators are optional. At most one comma and then one semicolon is taken after an entry,
    // so a trailing comma before "}" is accepted.
    eat_exact(TokenKind::Comma);
    eat_exact(TokenKind::Semicolon);
  }
  leave_level();
  KELNO_TRY_VOID(expect_exact(TokenKind::RBrace));
  // Tested once the closing brace has been read, and reported at BATCH itself.
  if (batch.statements.empty()) {
    return std::unexpected(CalError::unexpected("at least one statement inside BATCH { .. }", "empty batch", start,
                                                "BATCH requires one or more statements."));
  }
  batch.span = span_from(start);
  return CalStatement{std::move(batch)};
}

}  // namespace kelno::cal
