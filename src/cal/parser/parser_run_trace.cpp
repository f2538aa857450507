// Statements that begin with RUN or RUNS: RUN LOOP, RUN TRACE, RUN with a
// saved query's name, and RUNS TOUCHING.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Consumes RUN and lets the next word pick the reader; whatever is neither LOOP nor TRACE goes to
// the saved-query reader. The span of RUN is handed down, so the finished statement covers its
// opening keyword too. RUNS is a separate token with its own entry point, which insists on
// TOUCHING before the hash.
constexpr std::string_view kTouchingHint = "the reverse join is spelled RUNS TOUCHING <hash> [DEPTH <n>]";

}  // namespace

CalResult<CalStatement> Parser::parse_run() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Run));
  if (at_ident("LOOP")) return parse_run_loop(start);
  if (at_ident("TRACE")) return parse_run_trace(start);
  return parse_run_saved_query(start);
}

// Expects the cursor on TRACE, where parse_run leaves it; the first advance skips that word
// unchecked.
CalResult<CalStatement> Parser::parse_run_trace(const Span& start) {
  advance();  // TRACE
  RunTraceStmt trace;
  KELNO_TRY(trace.run_id, parse_string_literal());
  KELNO_TRY(trace.limit, parse_word_number("LIMIT"));
  trace.span = span_from(start);
  return CalStatement{std::move(trace)};
}

CalResult<CalStatement> Parser::parse_runs_touching() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Runs));
  if (!at_ident("TOUCHING")) return std::unexpected(unexpected_here("TOUCHING", std::string(kTouchingHint), "end of input"));
  advance();
  RunsTouchingStmt touching;
  KELNO_TRY(touching.hash, parse_hash_literal());
  KELNO_TRY(touching.depth, parse_word_number("DEPTH"));
  touching.span = span_from(start);
  return CalStatement{std::move(touching)};
}

}  // namespace kelno::cal
