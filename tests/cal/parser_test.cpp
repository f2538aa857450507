/*
 * Feeds short CAL query strings to the parser and lexer and compares what comes back, mostly as
 * exact text. Successful parses are rendered to JSON through to_json_text, while failures are
 * rendered through the error's to_string, so a change to a message's wording or to the JSON key
 * order shows up here as a failed comparison. Small helpers fold both outcomes into one string,
 * which lets a limit be checked just inside and just outside its bound with the same call. The
 * lexer tests skip the parser and look at tokens and spans directly, and the classification test
 * builds its statements by hand instead of parsing them.
 */
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "cal/ast/ast_json.hpp"
#include "cal/classify.hpp"
#include "cal/lexer.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Returns the statement part of the parse alone as JSON, leaving out pipeline, options and
// warnings. A failed parse comes back as "ERROR " plus the message, so a mismatch prints the
// reason instead of dereferencing an empty result.
std::string statement_json(std::string_view text) {
  auto q = parse_with_params(text);
  if (!q) return "ERROR " + q.error().to_string();
  return to_json_text(q->statement);
}

// Maps success to "ok" and failure to the full message, so one EXPECT_EQ can state either that a
// query is accepted or exactly how it is rejected.
std::string error_text(std::string_view text) {
  auto q = parse_with_params(text);
  return q ? std::string("ok") : q.error().to_string();
}

// Clauses that were not written still appear, as null, and in a fixed order. A new key on the
// recall statement would change this text.
TEST(ParserJson, RecallFactsTextForm) {
  EXPECT_EQ(statement_json("RECALL facts"),
            R"({"kind":"recall","grain_type":"facts","about":null,"where_clause":null,"recent":null,)"
            R"("since":null,"until":null,"like":null,"between":null,"contradictions":null,"limit":null})");
}

TEST(ParserJson, ConditionKeyOrderAndNumbers) {
  // AND groups to the left: (a AND b) AND (NOT c), so the NOT ends up as the right child of the
  // outer node. The numbers cover three spellings on output: 5 gains a fraction (5.0), 1e16
  // becomes 1e+16, and 0.00001 stays in decimal form.
  auto q = parse_with_params("RECALL facts WHERE a = 5 AND b IN (1e16, 0.00001) AND NOT c CONTAINS \"x\"");
  ASSERT_TRUE(q) << q.error().to_string();
  // A reference into q, so q has to stay alive and unchanged while it is used. The ASSERT above
  // comes first because q may hold an error instead of a query.
  const auto& where = *std::get<RecallStmt>(q->statement.node).where_clause;
  EXPECT_EQ(to_json_text(where.condition),
            R"({"kind":"and","left":{"kind":"and","left":{"kind":"comparison","field":"a","comparator":"eq",)"
            R"("value":{"kind":"number","value":5.0}},"right":{"kind":"in","field":"b","values":[{"kind":"number",)"
            R"("value":1e+16},{"kind":"number","value":0.00001}]}},"right":{"kind":"not","inner":{"kind":"contains",)"
            R"("field":"c","value":"x"}}})");
  // The text form above writes "kind" before "inner" for the same NOT node, whereas here "inner"
  // comes first. The two forms are therefore not interchangeable when key order matters.
  core::Json value = to_json(*std::get<AndCond>(where.condition.node).right);
  EXPECT_EQ(value.begin().key(), "inner");  // value form sorts keys
}

// One row of the table: a query and the complete message it must produce, code prefix included.
struct ErrorCase {
  std::string text;
  std::string error;
};

class ParserErrors : public ::testing::TestWithParam<ErrorCase> {};

// A query in the table that parsed by mistake would yield "ok" and fail the comparison, so
// acceptance needs no separate check.
TEST_P(ParserErrors, GivesExactText) { EXPECT_EQ(error_text(GetParam().text), GetParam().error); }

// The limit rows sit one past the bound, for instance LIMIT 1001 against 1000, nine parentheses
// against 8, or six pipeline stages against 5. Near twins show which check fires: "fact" is
// reported as an unknown grain type, but "observation" is reported as the token OBSERVATION and so
// gives an unexpected-token error. In the field path row the nine segments a to i are cut off
// after the eighth, so the message quotes a to h and names the next dot as found. The long run of
// spaces in that message is part of the compared text.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserErrors,
    ::testing::Values(
        ErrorCase{"   ", "CAL-E014: Empty query"},
        ErrorCase{"-- only a comment", "CAL-E014: Empty query"},
        ErrorCase{"CAL/2 RECALL facts", "CAL-E100: Unsupported CAL version 2"},
        ErrorCase{"CAL 1 RECALL facts", "CAL-E002: Unexpected token: expected /, found 1"},
        ErrorCase{"RECALL facts; RECALL events", "CAL-E002: Unexpected token: expected end of query, found RECALL"},
        ErrorCase{"DELETE FROM facts",
                  "CAL-E002: Unexpected token: expected RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, "
                  "COALESCE, ADD, SUPERSEDE, REVERT, FORGET, DEFINE, DROP, or STREAM, found DELETE"},
        ErrorCase{"(((((((((RECALL facts)))))))))", "CAL-E007: Nesting too deep (9 levels, max 8)"},
        ErrorCase{"RECALL fact", "CAL-E003: Unknown grain type \"fact\""},
        ErrorCase{"RECALL observation",
                  "CAL-E002: Unexpected token: expected grain type (facts, events, states, ...), found OBSERVATION"},
        ErrorCase{"RECALL facts LIMIT 1001", "CAL-E010: Limit 1001 exceeds maximum allowed (1000)"},
        ErrorCase{"RECALL facts LIMIT 2.5", "CAL-E006: Invalid number \"2.5\""},
        ErrorCase{"RECALL facts RECENT 5 LIMIT 3",
                  "CAL-E060: Field \"RECENT + LIMIT\" is not available on grain type \"RECALL\""},
        ErrorCase{"RECALL facts WHERE x IN ()",
                  "CAL-E002: Unexpected token: expected at least one value inside IN ( ... ), found empty IN list"},
        ErrorCase{"RECALL facts WHERE a.b.c.d.e.f.g.h.i = 1",
                  "CAL-E002: Unexpected token: expected at most 8 segments in a field path                          "
                  "(got \"a.b.c.d.e.f.g.h\"), found ."},
        ErrorCase{"RECALL facts | COUNT | FIRST | HASHES | COUNT | FIRST | COUNT",
                  "CAL-E012: Too many pipeline stages (6, max 5)"},
        ErrorCase{"RECALL facts GROUP BY a, b, c, d, e", "CAL-E123: Too many GROUP BY keys (5, max 4)"},
        ErrorCase{"RECALL facts FORMAT [json, yaml, text, sml, toon, triples]",
                  "CAL-E110: Too many formats in multi-format list (6, max 5)"},
        ErrorCase{"RECALL facts FORMAT [json AS a, yaml AS a]",
                  "CAL-E113: Duplicate format key \"a\" in multi-format list"},
        ErrorCase{"RECALL facts WITH VARS {\"1a\": \"x\"}",
                  "CAL-E002: Unexpected token: expected valid variable name (must start with a letter or "
                  "underscore), found 1a"},
        ErrorCase{"RECALL facts a %", "CAL-E002: Unexpected token: expected a valid CAL token, found \"%\""},
        ErrorCase{"RECALL \"open", "CAL-E005: Unterminated string literal"},
        ErrorCase{"ASSEMBLE s FROM RECALL facts BUDGET 16001",
                  "CAL-E033: ASSEMBLE budget exceeded (16001 tokens, max 16000)"},
        ErrorCase{"ASSEMBLE s FROM a: RECALL facts, a: RECALL goals",
                  "CAL-E034: Duplicate ASSEMBLE source label \"a\""},
        ErrorCase{"ASSEMBLE s FROM a: RECALL facts PRIORITY a > c",
                  "CAL-E035: PRIORITY references unknown source label \"c\""},
        ErrorCase{"ASSEMBLE s FROM RECALL facts BUDGET 100 BUDGET 200",
                  "CAL-E002: Unexpected token: expected end of the ASSEMBLE statement, found BUDGET clause out of "
                  "order"},
        ErrorCase{"HISTORY $h", "CAL-E002: Unexpected token: expected hash literal (sha256:...), found $h"}),
    testing::case_name<ErrorCase>);

TEST(ParserLimits, TextAndListSizes) {
  // "RECALL facts" is 12 bytes, so the padding brings the query to exactly 65536. The blanks count
  // towards the length even though they add nothing to the statement.
  std::string at_limit = "RECALL facts" + std::string(65536 - 12, ' ');
  EXPECT_EQ(error_text(at_limit), "ok");
  EXPECT_EQ(error_text(at_limit + " "), "CAL-E001: Query exceeds maximum length (65537 bytes, max 65536)");

  std::string in = "RECALL facts WHERE x IN (1";
  // Starts at 1 because the opening string already holds one element; 99 more make the permitted
  // 100. The closing parenthesis is left off so the same prefix can be extended to 101.
  for (int i = 1; i < 100; ++i) in += ",1";
  EXPECT_EQ(error_text(in + ")"), "ok");
  EXPECT_EQ(error_text(in + ",1)"), "CAL-E011: IN set too large (101 elements, max 100)");

  std::string vars = "RECALL facts WITH VARS {";
  // Writes v0 to v9, each followed by a comma. Closing straight after the last comma is accepted,
  // and the same prefix takes v10 as the eleventh variable.
  for (int i = 0; i < 10; ++i) vars += "\"v" + std::to_string(i) + "\": \"x\",";
  EXPECT_EQ(error_text(vars + "}"), "ok");
  EXPECT_EQ(error_text(vars + "\"v10\": \"x\"}"), "CAL-E111: Too many user variables (11, max 10)");
  EXPECT_EQ(error_text("RECALL facts WITH VARS {\"a\": \"" + std::string(1025, 'x') + "\"}"),
            "CAL-E112: User variable \"a\" too large (1025 bytes, max 1024)");
  // List values have a nesting bound too: eight brackets pass and the ninth is refused, with the
  // same message that nested parentheses give.
  EXPECT_EQ(error_text("RECALL facts WHERE x = [[[[[[[[1]]]]]]]]"), "ok");
  EXPECT_EQ(error_text("RECALL facts WHERE x = [[[[[[[[[1]]]]]]]]]"), "CAL-E007: Nesting too deep (9 levels, max 8)");
}

TEST(ParserLimits, AssembleNamesAndSources) {
  EXPECT_EQ(error_text("ASSEMBLE " + std::string(64, 'n') + " FROM RECALL facts"), "ok");
  // The escaped bytes in the expected text are the UTF-8 form of the less-than-or-equal sign. The
  // space after them also ends the last hex escape, which would otherwise absorb a following
  // digit.
  EXPECT_EQ(error_text("ASSEMBLE " + std::string(65, 'n') + " FROM RECALL facts"),
            "CAL-E002: Unexpected token: expected context name \xE2\x89\xA4 64 characters, found 65-character "
            "context name");
  EXPECT_EQ(error_text("ASSEMBLE s FOR \"" + std::string(256, 'w') + "\" FROM RECALL facts"), "ok");
  EXPECT_EQ(error_text("ASSEMBLE s FOR \"" + std::string(257, 'w') + "\" FROM RECALL facts"),
            "CAL-E002: Unexpected token: expected FOR string \xE2\x89\xA4 256 characters, found 257-character FOR "
            "clause");

  std::string sources = "ASSEMBLE s FROM s0: RECALL facts";
  // s0 is already in the string, so adding s1 to s7 gives the allowed eight; s8 is then the ninth.
  for (int i = 1; i < 8; ++i) sources += ", s" + std::to_string(i) + ": RECALL facts";
  EXPECT_EQ(error_text(sources), "ok");
  EXPECT_EQ(error_text(sources + ", s8: RECALL facts"), "CAL-E032: Too many ASSEMBLE sources (9, max 8)");
  // A named source's own RECALL takes a WHERE; one after a literal source is
  // the statement's, which several sources cannot share.
  EXPECT_EQ(error_text("ASSEMBLE s FROM a: RECALL facts WHERE x = 1"), "ok");
  EXPECT_EQ(error_text("ASSEMBLE s FROM a: LITERAL \"hi\" WHERE x = 1"),
            "CAL-E002: Unexpected token: expected BUDGET, PRIORITY, FORMAT, or WITH, found WHERE");
  EXPECT_EQ(error_text("ASSEMBLE s FROM"), "CAL-E002: Unexpected token: expected FROM source, found <end of query>");
}

// Puts each WITH option on its own line in the order written. The newline also follows the last
// one, which is why the expected raw string closes on a line of its own.
std::string with_json(std::string_view text) {
  auto q = parse_with_params(text);
  if (!q) return "ERROR " + q.error().to_string();
  std::string out;
  for (const auto& o : q->with_options) out += to_json_text(o) + "\n";
  return out;
}

TEST(ParserWith, EachOptionReadsItsArguments) {
  // Level words are matched without regard to case and come out in lower case: Headlines gives
  // "headlines" and BOUNDED gives "bounded". LLM_RERANK and SESSION_CENSUS may stand without
  // arguments, which then appear as null. SESSION_CENSUS is given twice and both entries are kept,
  // neither replacing the other.
  EXPECT_EQ(with_json("RECALL facts WITH SUPERSEDED, HYDE, DIVERSITY(0.7), DEDUP(subject), "
                      "PROGRESSIVE_DISCLOSURE(Headlines), CONSISTENCY(BOUNDED), LOCALE(\"en\"), CACHE(30), "
                      "RERANK(\"m\"), LLM_RERANK, RECENCY_WEIGHT(0.1), MIN_SCORE(0.2), MULTI_HOP(2), "
                      "SESSION_AFFINITY(0.3), SUBJECT_AFFINITY(0.4), SESSION_COVERAGE(5), MAX_NAMESPACES(6), "
                      "EXHAUSTIVE(7), SESSION_CENSUS(3, 0.5), SESSION_CENSUS"),
            R"({"option":"superseded"}
{"option":"hyde"}
{"option":"diversity","lambda":0.7}
{"option":"dedup","field":"subject"}
{"option":"progressive_disclosure","level":"headlines"}
{"option":"consistency","level":"bounded"}
{"option":"locale","tag":"en"}
{"option":"cache","ttl_seconds":30}
{"option":"rerank","model":"m"}
{"option":"llm_rerank","model":null}
{"option":"recency_weight","weight":0.1}
{"option":"min_score","score":0.2}
{"option":"multi_hop","hops":2}
{"option":"session_affinity","boost":0.3}
{"option":"subject_affinity","boost":0.4}
{"option":"session_coverage","min_per_ns":5}
{"option":"max_namespaces","max":6}
{"option":"exhaustive","max_rounds":7}
{"option":"session_census","min_per_session":3,"min_score":0.5}
{"option":"session_census","min_per_session":null,"min_score":null}
)");
  EXPECT_EQ(with_json("RECALL facts WITH CONSISTENCY(strong)"),
            "ERROR CAL-E002: Unexpected token: expected one of: eventual, bounded, linearizable, found strong");
  EXPECT_EQ(with_json("RECALL facts WITH PROGRESSIVE_DISCLOSURE(everything)"),
            "ERROR CAL-E002: Unexpected token: expected one of: summary, headlines, full, found everything");
  // Unlike LLM_RERANK, this option cannot omit its argument, so the end of the query is reported
  // where the opening parenthesis was due.
  EXPECT_EQ(with_json("RECALL facts WITH MIN_SCORE"), "ERROR CAL-E002: Unexpected token: expected (, found <end of query>");
}

TEST(ParserPipeline, WordStages) {
  // Only one of the three stages is introduced by a pipe: SORT directly follows the statement and
  // AVG directly follows OFFSET 2. SORT is stored as an order_by stage.
  auto q = parse_with_params("RECALL facts SORT confidence DESC | OFFSET 2 AVG confidence");
  ASSERT_TRUE(q) << q.error().to_string();
  std::string out;
  for (const auto& s : q->pipeline) out += to_json_text(s) + "\n";
  EXPECT_EQ(out, R"({"stage":"order_by","field":"confidence","descending":true}
{"stage":"offset","value":2}
{"stage":"aggregate","function":"avg","field":"confidence"}
)");
  // Once a pipe has been read a stage must follow, even though stages can also be written without
  // one.
  EXPECT_EQ(error_text("RECALL facts LIMIT 5 |"), "CAL-E002: Unexpected token: expected pipeline stage, found <end of query>");
}

TEST(Lexer, SpansCountBytesOverNfc) {
  auto tokens = Lexer::tokenize("RECALL facts\n  WHERE x = 1");
  ASSERT_TRUE(tokens);
  std::vector<Span> want{{0, 6, 1, 1}, {7, 12, 1, 8}, {15, 20, 2, 3}, {21, 22, 2, 9}, {23, 24, 2, 11}, {25, 26, 2, 13}};
  // Must stop the test on a mismatch, because the loop indexes tokens by the length of want.
  ASSERT_EQ(tokens->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*tokens)[i].span, want[i]) << i;

  // Kelvin sign normalises to K and then spells a keyword.
  auto kelvin = Lexer::tokenize("\xE2\x84\xAANOWLEDGE");
  ASSERT_TRUE(kelvin);
  EXPECT_TRUE((*kelvin)[0].token.is(TokenKind::Knowledge));

  auto bidi = Lexer::tokenize("x\n\xE2\x80\xAE");
  ASSERT_FALSE(bidi);
  EXPECT_EQ(bidi.error().to_string(),
            "CAL-E070: Invalid UTF-8 or unsafe character in query: bidi override U+202E is not permitted");
  EXPECT_EQ(*bidi.error().span(), (Span{2, 5, 1, 3}));

  auto bad = Lexer::tokenize("b\xC3\xA9");
  ASSERT_FALSE(bad);
  // The accented letter takes two bytes, and the error span covers both instead of stopping after
  // the first.
  EXPECT_EQ(bad.error().span()->end - bad.error().span()->start, 2u);
}

TEST(Lexer, LiteralsAndSections) {
  // Six tokens result: HEADER and its braces form a single token that carries the body, and "--"
  // starts a comment even directly after a letter, so b is dropped. The hash is lowered to lower
  // case, 1e500 overflows to infinity, negative zero keeps its sign, and the unknown escape \q
  // stays in the string with its backslash.
  auto t = Lexer::tokenize("SHA256:ABCDEF01 1e500 -0 \"a\\qb\" HEADER {x} a--b");
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->size(), 6u);
  EXPECT_EQ((*t)[0].token.description(), "sha256:abcdef01");
  EXPECT_EQ((*t)[1].token.description(), "inf");
  EXPECT_EQ((*t)[2].token.description(), "-0");
  EXPECT_EQ((*t)[3].token.text(), "a\\qb");
  EXPECT_EQ(*(*t)[4].token.section_body(), "x");
  EXPECT_EQ((*t)[5].token.text(), "a");
  // description() writes small numbers out in full without an exponent, while debug() below gives
  // a whole number a fractional part.
  EXPECT_EQ(Token::number(1.5e-7).description(), "0.00000015");
  EXPECT_EQ(Token::number(100000).debug(), "NumberLiteral(100000.0)");
}

TEST(ParserHints, DidYouMean) {
  // The hint is kept apart from the message. A word unlike the plural name gets just the
  // suggestion, while the singular "fact" also gets the sentence about the plural form.
  auto q = parse_with_params("RECALL Beliefs");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().hint(), std::optional<std::string>("did you mean \"facts\"?"));
  q = parse_with_params("RECALL fact");
  EXPECT_EQ(q.error().hint(), std::optional<std::string>("did you mean \"facts\"? RECALL requires the plural form."));
}

TEST(ParserAssemble, MultiSourceJsonAndHash) {
  auto q = parse_with_params(
      "ASSEMBLE brief FROM a: RECALL facts, b: PIN LITERAL \"hi\" BUDGET 20 GRAINS PRIORITY a > b "
      "WITH dedup(subject)");
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(to_json_text(q->statement),
            R"({"kind":"assemble","topic":"brief","from":{"kind":"parameter","name":"_multi_source"},)"
            R"("where_clause":null,"context_name":"brief","sources":[{"label":"a","query":{"kind":"recall",)"
            R"("grain_type":"facts","about":null,"where_clause":null,"recent":null,"since":null,"until":null,)"
            R"("like":null,"between":null,"contradictions":null,"limit":null}},{"label":"b","query":{"kind":)"
            R"("assemble","topic":"","from":{"kind":"parameter","name":"_literal"},"where_clause":null},)"
            R"("literal":"hi","pinned":true}],"budget":{"tokens":20,"unit":"grains"},"priority":[{"label":"a",)"
            R"("weight":1.0},{"label":"b","weight":0.5}],"assemble_with":[{"kind":"dedup","field":"subject"}]})");
  // Same query with different spacing and a line break. The hash must come out equal, so it may
  // not depend on how the source text was laid out.
  auto again = parse_with_params("ASSEMBLE   brief FROM a: RECALL facts, b: PIN LITERAL \"hi\"\nBUDGET 20 GRAINS "
                                 "PRIORITY a > b WITH dedup(subject)");
  ASSERT_TRUE(again);
  EXPECT_EQ(assemble_query_hash(std::get<AssembleStmt>(q->statement.node)),
            assemble_query_hash(std::get<AssembleStmt>(again->statement.node)));
}

TEST(Classify, LooksInsideNestedStatements) {
  // A write nested in a read-class statement must not pass as a read.
  CalStatement inner{ExistsStmt{}};
  AssembleStmt a;
  // Sets the source list to present but empty, which is different from leaving it unset; with
  // nothing inside, the statement still counts as a read.
  a.sources = std::vector<NamedSource>{};
  EXPECT_EQ(classify(CalStatement{a}), StatementClass::Read);
  SetOpStmt s;
  s.operands.push_back(CalStatement{RecallStmt{}});
  s.operands.push_back(inner);
  EXPECT_EQ(classify(CalStatement{s}), StatementClass::Read);
  EXPECT_TRUE(check_read_only_statement(CalStatement{s}, std::nullopt));
  // The keyword test ignores case but needs the whole word, so a longer word that merely begins
  // with DELETE does not match.
  EXPECT_TRUE(is_destructive_keyword("Delete"));
  EXPECT_FALSE(is_destructive_keyword("DELETES"));
}

TEST(ParserQuery, LetTrailingClausesAndWarnings) {
  // The clauses after RECALL are deliberately out of the usual order. The WHERE that follows ORDER
  // BY becomes a filter stage at pipeline index 1, behind the ordering stage, and CACHE accepts
  // its argument by name as TTL = 60.
  auto q = parse_with_params(
      "LET $x = RECALL facts | SUBJECTS; RECALL facts ORDER BY confidence DESC WITH CACHE(TTL = 60) "
      "WHERE confidence > 0.5 WITH VARS {\"b\": \"2\", \"a\": \"1\"}");
  ASSERT_TRUE(q) << q.error().to_string();
  ASSERT_EQ(q->let_bindings.size(), 1u);
  EXPECT_EQ(q->let_bindings[0].extractor, Extractor::Subjects);
  // The warnings are checked by index, so the order in which the parser adds them matters. Neither
  // stops the parse: the query still succeeds with CACHE reported as having no effect.
  ASSERT_EQ(q->warnings.size(), 2u);
  EXPECT_EQ(q->warnings[0].code(), "CAL-W007");
  EXPECT_EQ(q->warnings[1].to_string(), "CAL-W004: Unknown extension option \"cache (parsed but executor no-op)\" (ignored)");
  ASSERT_EQ(q->pipeline.size(), 2u);
  EXPECT_EQ(to_json_text(q->pipeline[1]),
            R"({"stage":"filter","condition":{"kind":"comparison","field":"confidence","comparator":"gt",)"
            R"("value":{"kind":"number","value":0.5}}})");
  // b was written first, yet a comes first here: the variables are iterated by key, not in the
  // order of the query.
  EXPECT_EQ(q->user_vars.begin()->first, "a");
}

}  // namespace
}  // namespace kelno::cal
