// Write statements: CAL text -> tree JSON (text form), refusals with their
// exact texts and positions, and the warnings the readers raise.
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "cal/ast/ast_json.hpp"
#include "cal/classify.hpp"
#include "cal/parser/parser.hpp"
#include "cal/statement_json.hpp"

namespace kelno::cal {
namespace {

// Parses write statements and checks what comes back on four levels: the tree as JSON text, the
// refusal with its position, the warnings, and the class a statement falls in. Two tables cover
// the first two, and single tests below them cover limits, spans and cases that need the parsed
// nodes. The tables compare whole strings, so a member added, dropped or reordered in the tree
// text fails here. Both tables and many of the tests share the hash constants, and the expected
// offsets depend on their length.
const std::string kWriteHex(64, 'a');
// 7 + 64 = 71 bytes, which the offsets below count on: after `SUPERSEDE ` and this address plus a
// space, the next word starts at 10 + 71 + 1 = 82. It is built from kWriteHex, so it must stay
// below it.
const std::string kWriteHash = "sha256:" + kWriteHex;

using testing::statement_json;

// One accepted text and its whole tree. Rows are compared as text, so the order of the members
// matters as well as their values.
struct JsonCase {
  std::string text;
  std::string json;
};

// Adds nothing to the gtest base, so rows share no state and can run in any order or alone.
class ParseWriteJson : public ::testing::TestWithParam<JsonCase> {};

// If a text is refused, the comparison fails with the parser's error shown beside the expected
// tree, so no separate check for success is needed.
TEST_P(ParseWriteJson, WritesTree) { EXPECT_EQ(statement_json(GetParam().text), GetParam().json); }

// Opening of a string value node. A row adds the quoted text and the closing braces itself:
// `"ann"}}` ends first the value node and then the field entry around it, so a row with a wrong
// number of braces fails on the text alone.
const std::string kStr = R"({"kind":"string","value":)";

// Optional members differ by statement: a MERGE without CONFIDENCE leaves the member out, while an
// edge without a condition or count writes null for `cond` and `repeat`, and so does a target
// without a namespace. Numbers are written as doubles, except for repeat counts. A group stands
// for each of its nodes, so `(a, b) -> c` makes two edges, and the WHEN and `*` after it apply to
// both. Nodes are listed once, in order of first appearance: `a -> b -> a` has two nodes and two
// edges.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWriteJson,
    ::testing::Values(
        JsonCase{R"(ADD fact SET subject = "ann" SET relation = "likes" SET object = "tea" BECAUSE "told")",
                 R"({"kind":"add","grain_type":"fact","fields":[{"field":"subject","value":)" + kStr +
                     R"("ann"}},{"field":"relation","value":)" + kStr + R"("likes"}},{"field":"object","value":)" +
                     kStr + R"("tea"}}],"reason":"told","with_options":[]})"},
        // An unknown word is skipped; options repeat as written; REASON is BECAUSE.
        JsonCase{R"(add fact SET n = 3 WITH foo, sync, occurrence, SYNC REASON "")",
                 R"({"kind":"add","grain_type":"fact","fields":[{"field":"n","value":{"kind":"number","value":3.0}}],)"
                 R"("reason":"","with_options":[{"option":"sync"},{"option":"occurrence"},{"option":"sync"}]})"},
        JsonCase{"SUPERSEDE " + kWriteHash + R"( SET a = true SET a = [1, $p] BECAUSE "fix")",
                 R"({"kind":"supersede","hash":")" + kWriteHex +
                     R"(","set_clauses":[{"field":"a","value":{"kind":"boolean","value":true}},{"field":"a","value":)"
                     R"({"kind":"array","values":[{"kind":"number","value":1.0},{"kind":"parameter","name":"p"}]}}],)"
                     R"("reason":"fix"})"},
        JsonCase{"ACCUMULATE fact " + kWriteHash + R"( ADD visits = 1 BECAUSE "v")",
                 R"({"kind":"accumulate","grain_type":"fact","target":{"kind":"hash","hash":")" + kWriteHex +
                     R"("},"add_ops":[{"field":"visits","delta":1.0}],"set_ops":[],"reason":"v"})"},
        // Pairs in any order, AND optional, keys in any case, ADD and SET mixed.
        JsonCase{R"(ACCUMULATE fact WHERE AND RELATION = "r" subject = "s" AND SET x = "y" ADD n = -2.5 ADD m = 1 BECAUSE "w")",
                 R"({"kind":"accumulate","grain_type":"fact","target":{"kind":"tip_resolved","subject":"s",)"
                 R"("relation":"r","namespace":null},"add_ops":[{"field":"n","delta":-2.5},{"field":"m","delta":1.0}],)"
                 R"("set_ops":[{"field":"x","value":{"kind":"string","value":"y"}}],"reason":"w"})"},
        JsonCase{R"(ACCUMULATE fact WHERE subject = "s" relation = "r" namespace = "n" ADD k = 1 BECAUSE "w")",
                 R"({"kind":"accumulate","grain_type":"fact","target":{"kind":"tip_resolved","subject":"s",)"
                 R"("relation":"r","namespace":"n"},"add_ops":[{"field":"k","delta":1.0}],"set_ops":[],"reason":"w"})"},
        JsonCase{"REVERT " + kWriteHash + R"( REASON "undo")",
                 R"({"kind":"revert","hash":")" + kWriteHex + R"(","reason":"undo"})"},
        JsonCase{R"(MERGE "ann" relation "knows" TO "bob" BECAUSE "met")",
                 R"({"kind":"merge","subject":"ann","relation":"knows","object":"bob","reason":"met"})"},
        JsonCase{R"(MERGE "a" RELATION "r" TO "b" CONFIDENCE 0 BECAUSE "x")",
                 R"({"kind":"merge","subject":"a","relation":"r","object":"b","confidence":0.0,"reason":"x"})"},
        JsonCase{R"(MERGE "a" RELATION "r" TO "b" confidence 1 BECAUSE "x")",
                 R"({"kind":"merge","subject":"a","relation":"r","object":"b","confidence":1.0,"reason":"x"})"},
        JsonCase{R"(REMEMBER "hello")", R"({"kind":"remember","content":"hello"})"},
        JsonCase{R"(REMEMBER "hi" WITH role("user"))", R"({"kind":"remember","content":"hi","role":"user"})"},
        // RUN is the run key; a repeated key keeps the later value.
        JsonCase{R"(REMEMBER "hi" WITH SESSION("s1"), run("r1"), session("s2"))",
                 R"({"kind":"remember","content":"hi","session_id":"s2","run_id":"r1"})"},
        JsonCase{R"(ADD WORKFLOW "ship" build -> test -> deploy BECAUSE "plan")",
                 R"({"kind":"add_workflow","name":"ship","nodes":["build","test","deploy"],"edges":[)"
                 R"({"src":"build","dst":"test","cond":null,"repeat":null},)"
                 R"({"src":"test","dst":"deploy","cond":null,"repeat":null}],"bindings":[],"reason":"plan",)"
                 R"("with_options":[]})"},
        JsonCase{R"(ADD workflow "w" (a, b) -> c WHEN "ok" * 3 BIND approve = )" + kWriteHash +
                     R"( WITH sync BECAUSE "p")",
                 R"({"kind":"add_workflow","name":"w","nodes":["a","b","c"],"edges":[)"
                 R"({"src":"a","dst":"c","cond":"ok","repeat":3},{"src":"b","dst":"c","cond":"ok","repeat":3}],)"
                 R"("bindings":[{"node":"approve","hash":")" +
                     kWriteHex + R"("}],"reason":"p","with_options":[{"option":"sync"}]})"},
        // Fan-out and fan-in keep the written order; a second chain reuses nodes.
        JsonCase{R"(ADD WORKFLOW "w" a -> (b, c) -> d e -> a BECAUSE "p")",
                 R"({"kind":"add_workflow","name":"w","nodes":["a","b","c","d","e"],"edges":[)"
                 R"({"src":"a","dst":"b","cond":null,"repeat":null},{"src":"a","dst":"c","cond":null,"repeat":null},)"
                 R"({"src":"b","dst":"d","cond":null,"repeat":null},{"src":"c","dst":"d","cond":null,"repeat":null},)"
                 R"({"src":"e","dst":"a","cond":null,"repeat":null}],"bindings":[],"reason":"p","with_options":[]})"},
        // RUN and "run" are one node; Build and build are two; repeat is cut and held to 32 bits.
        JsonCase{R"(ADD WORKFLOW "w" RUN -> "run" * 2.9 Build -> build * 1e12 x -> approve BECAUSE "p")",
                 R"({"kind":"add_workflow","name":"w","nodes":["run","Build","build","x","approve"],"edges":[)"
                 R"({"src":"run","dst":"run","cond":null,"repeat":2},)"
                 R"({"src":"Build","dst":"build","cond":null,"repeat":4294967295},)"
                 R"({"src":"x","dst":"approve","cond":null,"repeat":null}],"bindings":[],"reason":"p",)"
                 R"("with_options":[]})"},
        JsonCase{"SUPERSEDE " + kWriteHash + R"( a -> b -> a BECAUSE "v2")",
                 R"({"kind":"supersede_workflow","hash":")" + kWriteHex + R"(","nodes":["a","b"],"edges":[)"
                 R"({"src":"a","dst":"b","cond":null,"repeat":null},{"src":"b","dst":"a","cond":null,"repeat":null}],)"
                 R"("bindings":[],"reason":"v2"})"},
        // A misspelt SET is a node name: the statement is a workflow.
        JsonCase{"SUPERSEDE " + kWriteHash + R"( SETT BECAUSE "v2")",
                 R"({"kind":"supersede_workflow","hash":")" + kWriteHex +
                     R"(","nodes":["SETT"],"edges":[],"bindings":[],"reason":"v2"})"},
        // The JSON-object forms (the loop's proposal lines): the object's text
        // kept as written, no reason needed; `ADD workflow {` is not the graph
        // form; a bare address (split by the lexer into a number and words)
        // reads as the hash, lowercased.
        JsonCase{R"(ADD fact {"subject":"ann", "n": 3, "o": {"k": null}})",
                 R"({"kind":"add","grain_type":"fact","fields":[],"body":"{\"subject\":\"ann\", \"n\": 3, \"o\": {\"k\": null}}",)"
                 R"("reason":"","with_options":[]})"},
        JsonCase{R"(ADD workflow {"nodes":["a"]} BECAUSE "plan")",
                 R"({"kind":"add","grain_type":"workflow","fields":[],"body":"{\"nodes\":[\"a\"]}","reason":"plan",)"
                 R"("with_options":[]})"},
        JsonCase{"SUPERSEDE 12E4" + std::string(60, 'B') + R"( WITH state {"merge_into":"x"})",
                 R"({"kind":"supersede","hash":"12e4)" + std::string(60, 'b') +
                     R"(","set_clauses":[],"grain_type":"state","body":"{\"merge_into\":\"x\"}","reason":""})"},
        JsonCase{"SUPERSEDE " + kWriteHash + R"( WITH fact {} BECAUSE "same")",
                 R"({"kind":"supersede","hash":")" + kWriteHex +
                     R"(","set_clauses":[],"grain_type":"fact","body":"{}","reason":"same"})"},
        // Entries separated by ";", ",", both or nothing; labels are dropped.
        JsonCase{R"(BATCH { REMEMBER "a"; REMEMBER "b", x: REMEMBER "c",; REMEMBER "d" })",
                 R"({"kind":"batch","statements":[{"statement":{"kind":"remember","content":"a"}},)"
                 R"({"statement":{"kind":"remember","content":"b"}},{"statement":{"kind":"remember","content":"c"}},)"
                 R"({"statement":{"kind":"remember","content":"d"}}]})"}),
    testing::case_name<JsonCase>);

// Reduces a parse to `ok` or its error text, for tests that ask just whether a limit holds.
// Warnings are dropped, so a text that parses with a warning also gives `ok`.
std::string error_of(const std::string& text) {
  auto q = parse_with_params(text);
  return q ? std::string("ok") : q.error().to_string();
}

// One refused text. span_start is signed so that -1 can stand for an error without a span, because
// 0 is a real expectation: several errors at the end of the input are placed at the start of the
// text.
struct ErrorCase {
  std::string text;
  std::string error;
  // Offset of the span start, or -1 when the error has no span.
  long span_start;
};

// Kept apart from ParseWriteJson because its rows carry a position as well as a string, and a
// suite has one parameter type.
class ParseWriteErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks the text first and then the position, so a row fails separately for a changed message and
// for a moved span.
TEST_P(ParseWriteErrors, GivesExactTextAndPosition) {
  auto q = parse_with_params(GetParam().text);
  // Must be fatal: a text that parses has no error to read below.
  ASSERT_FALSE(q) << GetParam().text;
  EXPECT_EQ(q.error().to_string(), GetParam().error) << GetParam().text;
  // The absence of a span is checked as strictly as its value. An error that starts to carry a
  // span, even one at offset 0, fails a row that expects none.
  if (GetParam().span_start < 0) {
    EXPECT_FALSE(q.error().span().has_value()) << GetParam().text;
  } else {
    // Fatal, since the next check looks inside the optional.
    ASSERT_TRUE(q.error().span().has_value()) << GetParam().text;
    // The cast matches the unsigned offset of the span. It can't wrap, as negative values took the
    // branch above.
    EXPECT_EQ(q.error().span()->start, static_cast<std::uint64_t>(GetParam().span_start)) << GetParam().text;
  }
}

// 500 and 501 bytes lie on either side of the longest reason allowed, so moving the limit by one
// fails a test.
const std::string k500(500, 'r');
const std::string k501(501, 'r');
// Each round adds one character of three UTF-8 bytes, giving 200 characters in 600 bytes. The
// table expects this reason to be refused as `600 chars`: the limit counts bytes, although the
// message says chars. By characters the text would be well under 500.
std::string three_byte_x200() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "\xE2\x82\xAC";
  return s;
}

// A missing SET or BECAUSE points at the token in its place, or at 0 when the input has ended; a
// WITH left without options has no span. In `SET a = 1 WITH BECAUSE "x"` the word BECAUSE is taken
// as an option, so the reason is missed at `"x"`, offset 32. A repeat of 0.5 is cut before the
// check, hence `found 0`. Clause order is fixed in a workflow: WHEN before `*`, BIND before WITH.
// Superseding a workflow takes no WITH, so that word stands where the reason should.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWriteErrors,
    ::testing::Values(
        ErrorCase{R"(ADD fact BECAUSE "x")", "CAL-E019: Missing SET clause", 9},
        ErrorCase{"ADD fact", "CAL-E019: Missing SET clause", 0},
        ErrorCase{R"(ADD fact SET a = 1)", "CAL-E018: Missing BECAUSE reason clause", 0},
        ErrorCase{R"(ADD fact SET a = 1, b = 2 BECAUSE "x")", "CAL-E018: Missing BECAUSE reason clause", 18},
        ErrorCase{R"(ADD fact SET a = 1 WITH sync SET b = 2 BECAUSE "x")", "CAL-E018: Missing BECAUSE reason clause",
                  29},
        ErrorCase{R"(ADD fact SET a = 1 WITH BECAUSE "x")", "CAL-E018: Missing BECAUSE reason clause", 32},
        ErrorCase{R"(ADD fact SET a = 1 WITH)",
                  "CAL-E002: Unexpected token: expected ADD WITH option (extract_event_date, auto_relate, "
                  "extract_memories, sync), found <end of query>",
                  -1},
        ErrorCase{R"(ADD fact SET a = 1 WITH sync,)",
                  "CAL-E002: Unexpected token: expected ADD WITH option (extract_event_date, auto_relate, "
                  "extract_memories, sync), found <end of query>",
                  -1},
        ErrorCase{R"(ADD fact SET a = 1 BECAUSE ")" + k501 + "\"", "CAL-E016: Reason too long (501 chars, max 500)",
                  27},
        ErrorCase{R"(ADD fact SET a = 1 BECAUSE ")" + three_byte_x200() + "\"",
                  "CAL-E016: Reason too long (600 chars, max 500)", 27},
        ErrorCase{R"(ADD workflows SET a = 1 BECAUSE "x")", "CAL-E003: Unknown grain type \"workflows\"", 4},
        ErrorCase{R"(ADD fact {"a": {"b":1})",
                  "CAL-E002: Unexpected token: expected `}` closing the JSON object, found <end of query>", 9},
        ErrorCase{R"(ADD fact {"a" 1})",
                  "CAL-E002: Unexpected token: expected a JSON object, found expected `:`", 9},
        ErrorCase{R"(ADD fact {"a":1,"a":2})",
                  "CAL-E002: Unexpected token: expected a JSON object, found duplicate field `a`", 9},
        ErrorCase{"SUPERSEDE " + kWriteHex.substr(1) + R"( WITH fact {})",
                  "CAL-E002: Unexpected token: expected hash literal (sha256:...), found " + kWriteHex.substr(1), 10},
        ErrorCase{"SUPERSEDE " + kWriteHash + R"( BECAUSE "x")", "CAL-E019: Missing SET clause", 82},
        ErrorCase{"SUPERSEDE " + kWriteHash, "CAL-E019: Missing SET clause", 0},
        ErrorCase{"SUPERSEDE " + kWriteHash + " SET a = 1", "CAL-E018: Missing BECAUSE reason clause", 0},
        ErrorCase{"REVERT " + kWriteHash + R"( REASON ")" + k501 + "\"", "CAL-E016: Reason too long (501 chars, max 500)",
                  86},
        ErrorCase{"ACCUMULATE fact " + kWriteHash + R"( SET a = 1 BECAUSE "x")",
                  "CAL-E080: ACCUMULATE requires at least one ADD operation", 98},
        ErrorCase{"ACCUMULATE fact " + kWriteHash, "CAL-E080: ACCUMULATE requires at least one ADD operation", 0},
        ErrorCase{"ACCUMULATE fact " + kWriteHash + " ADD n = 1", "CAL-E018: Missing BECAUSE reason clause", 0},
        ErrorCase{R"(ACCUMULATE fact ADD n = 1 BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected hash literal or WHERE clause, found Add", 16},
        ErrorCase{R"(ACCUMULATE fact WHERE subject = "s" ADD n = 1 BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected relation = \"...\" in WHERE clause, found Add", 36},
        ErrorCase{R"(ACCUMULATE fact WHERE predicate = "p" ADD n = 1 BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected subject = \"...\" in WHERE clause, found Ident(\"predicate\")",
                  22},
        ErrorCase{R"(MERGE "a" RELATION "r" TO "b" CONFIDENCE 1.5 BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected a confidence between 0 and 1, found 1.5", 41},
        ErrorCase{R"(MERGE "a" RELATION "r" TO "b" CONFIDENCE "high" BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected a confidence between 0 and 1, found \"high\"", 41},
        ErrorCase{R"(MERGE "a" RELATION "r" TO "b" CONFIDENCE)",
                  "CAL-E002: Unexpected token: expected a confidence between 0 and 1, found end of input", -1},
        ErrorCase{R"(MERGE "a" VIA "r" TO "b" BECAUSE "x")",
                  "CAL-E002: Unexpected token: expected RELATION, found VIA", 10},
        ErrorCase{R"(REMEMBER "x" WITH model("m"))",
                  "CAL-E002: Unexpected token: expected session(\"<id>\"), role(\"<r>\"), or run(\"<id>\"), found model",
                  18},
        ErrorCase{R"(REMEMBER "x" WITH "s"("m"))",
                  "CAL-E002: Unexpected token: expected session(\"<id>\"), role(\"<r>\"), or run(\"<id>\"), found \"s\"",
                  18},
        ErrorCase{R"(REMEMBER "x" WITH)",
                  "CAL-E002: Unexpected token: expected session(\"<id>\"), role(\"<r>\"), or run(\"<id>\"), found end of "
                  "input",
                  -1},
        ErrorCase{R"(REMEMBER "x" WITH role("u"),)",
                  "CAL-E002: Unexpected token: expected session(\"<id>\"), role(\"<r>\"), or run(\"<id>\"), found end of "
                  "input",
                  -1},
        // REMEMBER ends before BECAUSE, and the text may not go on.
        ErrorCase{R"(REMEMBER "x" BECAUSE "y")",
                  "CAL-E002: Unexpected token: expected end of query, found BECAUSE", 13},
        ErrorCase{"BATCH { }",
                  "CAL-E002: Unexpected token: expected at least one statement inside BATCH { .. }, found empty batch",
                  0},
        ErrorCase{R"(BATCH { REMEMBER "a")", "CAL-E002: Unexpected token: expected }, found <end of query>", -1},
        ErrorCase{R"(ADD WORKFLOW "w" ON "x" a -> b BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected the plan's graph \xE2\x80\x94 `ON \"...\"` was removed in 1.3; a "
                  "trigger is now its own grain that points at this plan (see trigger_add), found ON",
                  17},
        ErrorCase{R"(ADD WORKFLOW "w" a -> -> b BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected node name after '->', found another '->'", 22},
        ErrorCase{R"(ADD WORKFLOW "w" a -> BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected node name (identifier or quoted string), found BECAUSE", 22},
        ErrorCase{R"(ADD WORKFLOW "w" a ->)",
                  "CAL-E002: Unexpected token: expected node name after '->', found <end of query>", -1},
        ErrorCase{R"(ADD WORKFLOW "w" () -> a BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected node name (identifier or quoted string), found )", 18},
        ErrorCase{R"(ADD WORKFLOW "w" (a, b -> c BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected ')' to close parallel group, found ->", 23},
        ErrorCase{R"(ADD WORKFLOW "w" WHEN "c" BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected '->' edge before WHEN condition, found WHEN", 17},
        ErrorCase{R"(ADD WORKFLOW "w" BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected at least one node in workflow graph, found BECAUSE", 17},
        ErrorCase{R"(ADD WORKFLOW "w" APPROVE -> a BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected at least one node in workflow graph, found APPROVE", 17},
        ErrorCase{R"(ADD WORKFLOW "w" a -> b * 0.5 BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected repeat count >= 1, found 0", 26},
        ErrorCase{R"(ADD WORKFLOW "w" a -> b * 0 BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected repeat count >= 1, found 0", 26},
        ErrorCase{R"(ADD WORKFLOW "w" a -> b *)",
                  "CAL-E002: Unexpected token: expected number after '*' for retry count, found <end of query>", 0},
        ErrorCase{R"(ADD WORKFLOW "w" a -> b * 2 WHEN "c" BECAUSE "p")",
                  "CAL-E002: Unexpected token: expected '->' edge before WHEN condition, found WHEN", 28},
        ErrorCase{R"(ADD WORKFLOW "w" a -> b WITH sync BIND a = )" + kWriteHash + R"( BECAUSE "p")",
                  "CAL-E018: Missing BECAUSE reason clause", 34},
        ErrorCase{"SUPERSEDE " + kWriteHash + R"( a -> b WITH sync BECAUSE "p")", "CAL-E018: Missing BECAUSE reason clause",
                  89}),
    testing::case_name<ErrorCase>);

// The accepted side of the limit; the error table holds the refused side, with one byte more.
TEST(ParseWrite, ReasonOfExactly500BytesIsAccepted) {
  EXPECT_EQ(error_of(R"(ADD fact SET a = 1 BECAUSE ")" + k500 + "\""), "ok");
  EXPECT_EQ(error_of("REVERT " + kWriteHash + R"( REASON ")" + k500 + "\""), "ok");
  // A merge's reason has no limit.
  EXPECT_EQ(error_of(R"(MERGE "a" RELATION "r" TO "b" BECAUSE ")" + std::string(10000, 'm') + "\""), "ok");
}

TEST(ParseWrite, DuplicateSetFieldWarnsOnlyInAdd) {
  // The middle field differs in case and is no duplicate, so there is one warning, for the third
  // SET. The empty reason is accepted: BECAUSE must be there, but its text may be empty.
  auto q = parse_with_params(R"(ADD fact SET subject = "a" SET Subject = "b" SET subject = "c" BECAUSE "")");
  ASSERT_TRUE(q) << q.error().to_string();
  ASSERT_EQ(q->warnings.size(), 1u);
  EXPECT_EQ(q->warnings[0].code(), "CAL-W005");
  EXPECT_EQ(q->warnings[0].args(), std::vector<std::string>{"subject"});
  // 9 bytes of `ADD fact ` and two clauses of 18 put the third SET at 45, so 49 is the repeated
  // field name and not the keyword.
  EXPECT_EQ(q->warnings[0].span()->start, 49u);
  // The warning drops nothing: all three fields stay in the tree, in written order.
  EXPECT_EQ(std::get<AddStmt>(q->statement.node).fields.size(), 3u);

  // The same repetition in SUPERSEDE is accepted in silence, so callers can't rely on a warning
  // there.
  auto sup = parse_with_params("SUPERSEDE " + kWriteHash + R"( SET a = 1 SET a = 2 BECAUSE "x")");
  ASSERT_TRUE(sup) << sup.error().to_string();
  EXPECT_TRUE(sup->warnings.empty());
}

TEST(ParseWrite, UnknownWithWordWarnsWithItsDescription) {
  // `foo` comes before a known option, so the reader has to go on after the unknown word instead
  // of ending the list.
  auto q = parse_with_params(R"(ADD fact SET a = 1 WITH foo, sync BECAUSE "x")");
  ASSERT_TRUE(q) << q.error().to_string();
  // Fatal, because the lines below index the first warning.
  ASSERT_EQ(q->warnings.size(), 1u);
  EXPECT_EQ(q->warnings[0].to_string(), "CAL-W004: Unknown extension option \"foo\" (ignored)");
  // 19 bytes of `ADD fact SET a = 1 ` and 5 of `WITH ` come first, so the span is that of the word
  // itself.
  EXPECT_EQ(q->warnings[0].span()->start, 24u);
}

TEST(ParseWrite, StatementSpanCoversTheWholeStatement) {
  // The two leading spaces and the closing semicolon lie outside the statement, so a span of the
  // whole input would fail at both ends.
  const std::string text = R"(  ADD fact SET a = 1 BECAUSE "why";)";
  auto q = parse_with_params(text);
  ASSERT_TRUE(q) << q.error().to_string();
  const auto& span = *q->statement.span();
  EXPECT_EQ(span.start, 2u);
  // The end is exclusive. The semicolon is the last byte, at size() - 1, so the span stops right
  // after the quote that closes the reason.
  EXPECT_EQ(span.end, text.size() - 1);
  // Columns count from 1 while offsets count from 0, so offset 2 is column 3.
  EXPECT_EQ(span.column, 3u);
  const auto& add = std::get<AddStmt>(q->statement.node);
  // A field's span starts at its name: 2 spaces, then `ADD fact SET ` with 13 bytes, make 15.
  EXPECT_EQ(add.fields[0].span->start, 15u);
}

TEST(ParseWrite, BatchLimitsAndNesting) {
  // Left without its closing brace, so the same text can be closed at ten entries or continued
  // with an eleventh. Each entry ends in a semicolon, so the ten-entry case also shows that a
  // separator may come before the brace.
  std::string ten = "BATCH {";
  for (int i = 0; i < 10; ++i) ten += " REMEMBER \"x\";";
  EXPECT_EQ(error_of(ten + " }"), "ok");
  const std::string eleven = ten + " REMEMBER \"y\" }";
  auto q = parse_with_params(eleven);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "CAL-E012: Too many pipeline stages (11, max 10)");
  // ten.size() is the offset of the space before the added entry, so the span starts at the
  // eleventh REMEMBER, the first one over the limit.
  EXPECT_EQ(q.error().span()->start, ten.size() + 1);

  // Wraps one REMEMBER in the given number of BATCH blocks. Each block holds a single statement,
  // so the depth limit is reached without coming near the limit on entries.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "BATCH { ";
    s += "REMEMBER \"x\"";
    for (int i = 0; i < levels; ++i) s += " }";
    return s;
  };
  // Eight levels are the deepest allowed and nine the first refused. Both sides are needed to
  // notice a limit that moved by one.
  EXPECT_EQ(error_of(nested(8)), "ok");
  EXPECT_EQ(error_of(nested(9)), "CAL-E007: Nesting too deep (9 levels, max 8)");
  // RECALL is never a label, even before ":".
  EXPECT_NE(error_of("BATCH { RECALL: REMEMBER \"x\" }"), "ok");
}

TEST(ParseWrite, ClassesOfWriteStatements) {
  // Pairs a text with its expected class. Being local, it doesn't clash with the table rows above.
  struct Case {
    std::string text;
    StatementClass klass;
  };
  // The loop deduces an initializer list from its elements, so each has to name Case; bare braces
  // would not compile.
  for (const auto& c : {
           // The BATCH row holds a RECALL as well as an ADD: one write among the entries is enough
           // to make the whole batch a write.
           Case{R"(ADD fact SET a = 1 BECAUSE "x")", StatementClass::Write},
           Case{"SUPERSEDE " + kWriteHash + R"( SET a = 1 BECAUSE "x")", StatementClass::Write},
           Case{R"(ADD WORKFLOW "w" a BECAUSE "x")", StatementClass::Write},
           Case{"REVERT " + kWriteHash + R"( BECAUSE "x")", StatementClass::Write},
           Case{R"(REMEMBER "x")", StatementClass::Write},
           Case{R"(MERGE "a" RELATION "r" TO "b" BECAUSE "x")", StatementClass::Write},
           Case{R"(BATCH { RECALL facts; ADD fact SET a = 1 BECAUSE "x" })", StatementClass::Write},
       }) {
    auto q = parse_with_params(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().to_string();
    EXPECT_EQ(classify(q->statement), c.klass) << c.text;
    // The result is false when the statement is refused, so each of these must be kept out of a
    // saved query's body. It checks a second path beside classify, and the two have to agree.
    EXPECT_FALSE(check_read_only_statement(q->statement, std::nullopt)) << c.text;
  }
  auto q = parse_with_params(R"(BATCH { RECALL facts; MERGE "a" RELATION "r" TO "b" BECAUSE "x" })");
  ASSERT_TRUE(q);
  // The error names the MERGE inside and not the BATCH around it, so the check looks into the
  // entries and reports the one that is not allowed.
  EXPECT_EQ(check_read_only_statement(q->statement, std::nullopt).error().to_string(),
            "CAL-E058: Write statement \"MERGE\" not allowed in DEFINE QUERY body");
  // Destructive is a class of its own: code that tests for Write alone doesn't cover these two
  // kinds.
  EXPECT_EQ(kind_class(StatementKind::Forget), StatementClass::Destructive);
  EXPECT_EQ(kind_class(StatementKind::Purge), StatementClass::Destructive);
}

// FORGET and PURGE have no reader yet; their tree still writes its own form.
TEST(ParseWrite, ForgetAndPurgeJson) {
  // The node is built by hand, so the writer is tested without the parser. The absent reason and
  // the two false flags are left out of the text, which ends right after the target.
  CalStatement forget{ForgetStmt{ForgetHashTarget{kWriteHex}, std::nullopt, false, false, std::nullopt}};
  EXPECT_EQ(to_json_text(forget), R"({"kind":"forget","target":{"kind":"hash","hash":")" + kWriteHex + R"("}})");
  // A user target with a reason and one flag set: text_mentions is written as true, while
  // override_hold, being false, does not appear.
  CalStatement user{ForgetStmt{ForgetUserTarget{"u1"}, std::string("gdpr"), true, false, std::nullopt}};
  EXPECT_EQ(to_json_text(user),
            R"({"kind":"forget","target":{"kind":"user","user_id":"u1"},"reason":"gdpr","text_mentions":true})");
  // Unlike FORGET, an absent namespace and limit are written as null here, so a reader of the JSON
  // finds both members in this form.
  CalStatement purge{PurgeStmt{1.5, std::nullopt, std::nullopt, std::nullopt, std::string("old"), std::nullopt}};
  EXPECT_EQ(to_json_text(purge),
            R"({"kind":"purge","min_age_days":1.5,"namespace":null,"limit":null,"reason":"old"})");
  // The value form keeps the same members, keys in byte order.
  core::Json v = to_json(user);
  // Among kind, reason, target and text_mentions, `kind` sorts first, so it leads in this form as
  // well as in the text form.
  EXPECT_EQ(v.begin().key(), "kind");
  EXPECT_EQ(v["target"]["user_id"], "u1");
  // The value form follows the same rule as the text: a false flag is missing, not false. Readers
  // have to treat a missing key as false.
  EXPECT_FALSE(v.contains("override_hold"));
}

TEST(ParseWrite, SpansNeverReachJson) {
  auto a = parse_with_params(R"(ADD fact SET a = 1 BECAUSE "x")");
  // The same tokens with other spacing, so the offsets from ADD onwards differ from those of `a`.
  auto b = parse_with_params(R"(   ADD   fact   SET   a = 1   BECAUSE   "x")");
  ASSERT_TRUE(a && b);
  // If a span got into the output, the two would differ. Both forms are compared because each has
  // its own function, and a leak in one need not show in the other.
  EXPECT_EQ(to_json_text(a->statement), to_json_text(b->statement));
  EXPECT_EQ(to_json(a->statement), to_json(b->statement));
}

}  // namespace
}  // namespace kelno::cal
