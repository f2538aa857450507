// Trees and refusals of DEFINE QUERY, DROP QUERY, RUN "name"(...) and RUN
// LOOP, and the checks a saved query's body passes before it is stored.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "statement_json.hpp"

namespace kelno::cal {
namespace {

using testing::statement_json;
using Cases = std::vector<std::pair<std::string, std::string>>;

// Compares each text with its expected tree JSON or error string, and names the text when they
// differ. The tables of the tests below go through it, grouped by definitions, refusals, body
// checks and the two forms of RUN. Tests that need a span or a hint call parse_with_params
// themselves, since the string holds neither. The failures do not stop the loop, so one run
// reports all differing rows.
void expect_all(const Cases& cases) {
  for (const auto& [text, expected] : cases) EXPECT_EQ(statement_json(text), expected) << text;
}

TEST(SavedQueryTrees, DefineAndDrop) {
  // The body is stored as text with the space at its ends removed and its inner line breaks kept.
  // Empty parentheses give the same tree as none, with no `params` member. Parameter names lose
  // their `$`, and `default` is written just for parameters that have one.
  expect_all({
      {R"(DEFINE QUERY "by user" AS { RECALL facts })",
       R"({"kind":"define_query","name":"by user","body":"RECALL facts"})"},
      {R"(DEFINE QUERY "q" () AS {RECALL facts})", R"({"kind":"define_query","name":"q","body":"RECALL facts"})"},
      {"DEFINE QUERY \"q\" ($user, $limit = 10) description \"d\" AS {\n  RECALL facts\n  WHERE subject = $user\n}",
       R"({"kind":"define_query","name":"q","description":"d","params":[{"name":"user"},)"
       R"({"name":"limit","default":{"kind":"number","value":10.0}}],)"
       R"("body":"RECALL facts\n  WHERE subject = $user"})"},
      // Braces in strings are no brace tokens; nested braces close in pairs.
      {R"(DEFINE QUERY "q" AS { BATCH { RECALL facts WHERE subject = "}" } })",
       R"({"kind":"define_query","name":"q","body":"BATCH { RECALL facts WHERE subject = \"}\" }"})"},
      {R"(DEFINE QUERY "agent/acme-tools/lookup_user" AS { RECALL facts })",
       R"({"kind":"define_query","name":"agent/acme-tools/lookup_user","body":"RECALL facts"})"},
      {R"(DROP QUERY "old")", R"({"kind":"drop_query","name":"old"})"},
  });
}

TEST(SavedQueryTrees, DefineRefusals) {
  std::string eleven = "(";
  // Builds `($p0, $p1, ..., $p10)`, eleven names and so one above the limit of 10. The first pass,
  // with i = 0, adds no comma.
  for (int i = 0; i < 11; ++i) eleven += (i ? ", $p" : "$p") + std::to_string(i);
  eleven += ")";
  // A name may not start with a space or hold two in a row. A trailing comma promises another
  // parameter, so `)` is refused there. The parameter list comes before DESCRIPTION; after it just
  // AS can follow, which is why `(` is reported. An empty body is refused by its own parse, and
  // that error is wrapped in CAL-E059.
  expect_all({
      {R"(DEFINE QUERY "weekly  report" AS { RECALL facts })",
       R"(ERROR CAL-E115: Invalid template name "weekly  report")"},
      {R"(DEFINE QUERY " weekly" AS { RECALL facts })", R"(ERROR CAL-E115: Invalid template name " weekly")"},
      {"DEFINE QUERY \"q\" " + eleven + " AS { RECALL facts }", "ERROR CAL-E055: Too many query parameters (11, max 10)"},
      {R"(DEFINE QUERY "q" ($a,) AS { RECALL facts })",
       "ERROR CAL-E002: Unexpected token: expected parameter name ($name), found )"},
      {R"(DEFINE QUERY "q" (user) AS { RECALL facts })",
       "ERROR CAL-E002: Unexpected token: expected parameter name ($name), found user"},
      {R"(DEFINE QUERY "q" DESCRIPTION "d" ($a) AS { RECALL facts })",
       "ERROR CAL-E002: Unexpected token: expected AS, found ("},
      {R"(DEFINE QUERY "q" AS { RECALL facts)",
       "ERROR CAL-E002: Unexpected token: expected closing '}' for DEFINE QUERY body, found end of input"},
      {R"(DEFINE QUERY "q" AS { })", "ERROR CAL-E059: Invalid query body: CAL-E014: Empty query"},
  });
  auto missing = parse_with_params(R"(DEFINE QUERY "q" AS { RECALL facts)");
  // A body that never closes is reported with the default span, not with the position of its
  // opening brace.
  EXPECT_EQ(missing.error().span(), kDefaultSpan);
}

TEST(SavedQueryTrees, BodyOfTheLargestSizeIsChecked) {
  const std::string head = R"(RECALL facts WHERE subject = ")";
  // The head is 30 bytes and the closing quote takes one, so 8192 - 30 - 1 = 8161 letters fill the
  // body to exactly the limit.
  const std::string fits = head + std::string(8192 - head.size() - 1, 'x') + "\"";
  ASSERT_EQ(fits.size(), 8192U);
  // The first 31 characters end with the quote that opens the name. They are enough to tell a tree
  // from a refusal, which would begin with `ERROR `, without repeating the 8192-byte body.
  EXPECT_EQ(statement_json("DEFINE QUERY \"q\" AS {" + fits + "}").substr(0, 31), R"({"kind":"define_query","name":")");
  // No byte is set aside for the closing quote this time, so the body comes to 8193.
  const std::string over = head + std::string(8192 - head.size(), 'x') + "\"";
  // The spaces just inside the braces are not counted, as the size in the error is still 8193. The
  // two leading spaces put DEFINE at offset 2, so its span can be told from a default one at 0.
  auto refused = parse_with_params("  DEFINE QUERY \"q\" AS { " + over + " }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "CAL-E054: Query body too large (8193 bytes, max 8192)");
  EXPECT_EQ(refused.error().span()->start, 2U) << "the span of DEFINE";
}

TEST(SavedQueryTrees, BodyValidation) {
  const std::string write = R"(ERROR CAL-E058: Write statement "{}" not allowed in DEFINE QUERY body)";
  // Puts the statement word in place of `{}`. replace returns a reference to `out`, but the
  // lambda's deduced return type is a plain std::string, so the caller gets a copy and not a
  // dangling reference.
  const auto refused = [&](std::string_view word) {
    std::string out = write;
    return out.replace(out.find("{}"), 2, word);
  };
  // RUN LOOP in a body without `$` is refused as a write statement, CAL-E058, while the same
  // statement with `$n` gets CAL-E057, as RUN of a saved query does. Statements inside a BATCH are
  // checked too, so an ADD behind a harmless RECALL is still found and is the word reported.
  expect_all({
      // Parses only with its reference replaced; stored as written.
      {R"(DEFINE QUERY "q" ($n) AS { RECALL facts LIMIT $n })",
       R"({"kind":"define_query","name":"q","params":[{"name":"n"}],"body":"RECALL facts LIMIT $n"})"},
      // The pre-scan reads string literals too, but only in bodies with a `$`.
      {R"(DEFINE QUERY "q" AS { RECALL facts WHERE object = "please update" AND subject = $s })", refused("UPDATE")},
      {R"(DEFINE QUERY "q" AS { RECALL facts WHERE object = "please update" })",
       R"({"kind":"define_query","name":"q","body":"RECALL facts WHERE object = \"please update\""})"},
      {R"(DEFINE QUERY "q" AS { RUN LOOP })", refused("RUN LOOP")},
      {R"(DEFINE QUERY "q" AS { RUN LOOP WITH min_new($n) })", "ERROR CAL-E057: RUN is not allowed inside DEFINE QUERY body"},
      {R"(DEFINE QUERY "q" AS { RUN "other" })", "ERROR CAL-E057: RUN is not allowed inside DEFINE QUERY body"},
      {R"(DEFINE QUERY "q" AS { BATCH { RECALL facts; ADD fact SET a = 1 BECAUSE "x" } })", refused("ADD")},
      {R"(DEFINE QUERY "q" AS { REVOKE read ON x FROM "p" })", refused("REVOKE")},
      // The error of the body as written, not of its substitute.
      {R"(DEFINE QUERY "q" AS { RECALL facts WHERE subject = $s LIMIT })",
       "ERROR CAL-E059: Invalid query body: CAL-E002: Unexpected token: expected number literal, found <end of query>"},
      // A `$` inside a quoted text is not a reference and an escaped quote
      // does not end the text: the substitute keeps both.
      {R"(DEFINE QUERY "q" AS { RECALL facts WHERE object = "a \" $x" LIMIT $n })",
       R"({"kind":"define_query","name":"q","body":"RECALL facts WHERE object = \"a \\\" $x\" LIMIT $n"})"},
  });
}

TEST(RunTrees, SavedQueryCalls) {
  // Bindings are a list of pairs in written order, not an object: `$b` given twice stays twice,
  // with both values. Empty parentheses leave `bindings` out, as if they were absent. Names are
  // stored without `$`, but the `$` is required in the text.
  expect_all({
      {R"(RUN "Task Executor")", R"({"kind":"run_query","name":"Task Executor"})"},
      {R"(RUN "q"())", R"({"kind":"run_query","name":"q"})"},
      {R"(RUN "q"($b = "x", $a = 2, $b = true))",
       R"({"kind":"run_query","name":"q","bindings":[["b",{"kind":"string","value":"x"}],)"
       R"(["a",{"kind":"number","value":2.0}],["b",{"kind":"boolean","value":true}]]})"},
      {R"(RUN "q"($a = 1,))",
       "ERROR CAL-E002: Unexpected token: expected parameter binding ($name = value), found )"},
      {R"(RUN "q"(a = 1))",
       "ERROR CAL-E002: Unexpected token: expected parameter binding ($name = value), found a"},
      {"RUN something", "ERROR CAL-E002: Unexpected token: expected string literal, found something"},
  });
}

TEST(RunTrees, LoopAndItsGates) {
  // Shared start of the refused durations; each row adds the text as given, without its quotes.
  const std::string duration = "ERROR CAL-E002: Unexpected token: expected a duration like \"6h\", \"90m\", or \"2d\", found ";
  // min_new is cut to a whole number, 2.7 to 2, and may not be negative. Durations become
  // milliseconds: 6h is 6 * 3600000 = 21600000, and 1.5h equals 90m at 5400000. Spaces around the
  // text are dropped, but one between number and unit is refused, as is an uppercase unit. `-0h`
  // passes as 0 while `-1h` does not. 1e300d is finite but far too large, so it is held at the
  // largest signed 64-bit value; `infh` is refused.
  expect_all({
      {"RUN LOOP", R"({"kind":"run_loop"})"},
      {"RUN loop full", R"({"kind":"run_loop","full_sweep":true})"},
      {"RUN LOOP WITH min_new(0)", R"({"kind":"run_loop","min_new":0})"},
      {"RUN LOOP WITH min_new(2.7)", R"({"kind":"run_loop","min_new":2})"},
      {"RUN LOOP WITH min_new(-1)", "ERROR CAL-E002: Unexpected token: expected a number, found -1"},
      {R"(RUN LOOP WITH min_new("3"))", "ERROR CAL-E002: Unexpected token: expected a number, found \"3\""},
      {R"(RUN LOOP FULL WITH min_new(5), if_stale("6h"))",
       R"({"kind":"run_loop","full_sweep":true,"min_new":5,"if_stale_ms":21600000})"},
      {R"(RUN LOOP WITH if_stale("90m"))", R"({"kind":"run_loop","if_stale_ms":5400000})"},
      {R"(RUN LOOP WITH if_stale(" 2d "))", R"({"kind":"run_loop","if_stale_ms":172800000})"},
      {R"(RUN LOOP WITH if_stale("30s"))", R"({"kind":"run_loop","if_stale_ms":30000})"},
      {R"(RUN LOOP WITH if_stale("1.5h"))", R"({"kind":"run_loop","if_stale_ms":5400000})"},
      {R"(RUN LOOP WITH if_stale("-0h"))", R"({"kind":"run_loop","if_stale_ms":0})"},
      {R"(RUN LOOP WITH if_stale("6H"))", duration + "6H"},
      {R"(RUN LOOP WITH if_stale("6"))", duration + "6"},
      {R"(RUN LOOP WITH if_stale("h"))", duration + "h"},
      {R"(RUN LOOP WITH if_stale("-1h"))", duration + "-1h"},
      {R"(RUN LOOP WITH if_stale("6 h"))", duration + "6 h"},
      {R"(RUN LOOP WITH if_stale("6 weeks"))", duration + "6 weeks"},
      {R"(RUN LOOP WITH if_stale("infh"))", duration + "infh"},
      {R"(RUN LOOP WITH if_stale(" 1e300d"))", R"({"kind":"run_loop","if_stale_ms":9223372036854775807})"},
      {"RUN LOOP WITH min_new(1),", "ERROR CAL-E002: Unexpected token: expected min_new(N) or if_stale(\"<dur>\"), "
                                    "found end of input"},
      {R"(RUN LOOP WITH model("x"))",
       "ERROR CAL-E002: Unexpected token: expected min_new(N) or if_stale(\"<dur>\"), found model"},
  });
  // Without the comma only min_new is read; the rest is the caller's.
  EXPECT_EQ(statement_json(R"(RUN LOOP WITH min_new(1) if_stale("6h"))").substr(0, 6), "ERROR ");
  // The table's last row has the same text, but its string doesn't show the hint. The escaped
  // bytes in the expected hint are a dash in UTF-8.
  auto hinted = parse_with_params(R"(RUN LOOP WITH model("x"))");
  EXPECT_EQ(hinted.error().hint(),
            "RUN LOOP supports WITH min_new(N), if_stale(\"6h\") \xE2\x80\x94 model and policy configuration is "
            "host-side, never statement text");
}

}  // namespace
}  // namespace kelno::cal
