// The read statements: their trees and spans as parsed, and the executor
// cases a real memory makes awkward to reach (LET caps, scope refusals
// inside BATCH, the recall window of EXISTS and HISTORY).
#include <gtest/gtest.h>

#include <string>

#include "cal/ast/ast_json.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec_test_facade.hpp"
#include "cal/parser/parser.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

using testing::fact;
using testing::TestFacade;

// A full-length hash has 64 hex digits; the last check on HISTORY below shows that 63 are refused.
const std::string kHash(64, 'a');

// Returns the parsed statement as JSON, or the error as text, so accepted and refused input can
// share one table.
std::string tree(std::string_view text) {
  auto q = parse_with_params(text);
  if (!q) return "ERROR " + q.error().to_string();
  return to_json_text(q->statement);
}

TEST(ReadStatementTrees, TextForms) {
  struct Case {
    std::string text;
    std::string json;
  };
  // EXISTS with a hash or parameter is shorthand for a comparison on the hash field, so it gives
  // the same tree shape as a WHERE clause. HISTORY with a WHERE clause keeps an empty hash beside
  // it, and the clause is left out of the tree when a hash is given. Keywords match in any case,
  // as DESCRIBE fields and Else show. The word policy selects the loop_policy target, while
  // loop_policy itself yields schema.
  const std::vector<Case> cases{
      {"EXISTS sha256:" + kHash,
       R"({"kind":"exists","grain_type":"all","where_clause":{"condition":{"kind":"comparison","field":"hash",)"
       R"("comparator":"eq","value":{"kind":"hash","value":")" + kHash + R"("}}},"about":null})"},
      {"EXISTS $h",
       R"({"kind":"exists","grain_type":"all","where_clause":{"condition":{"kind":"comparison","field":"hash",)"
       R"("comparator":"eq","value":{"kind":"parameter","name":"h"}}},"about":null})"},
      {"HISTORY OF sha256:" + kHash + " DIFF sha256:" + kHash,
       R"({"kind":"history","hash":")" + kHash + R"(","diff_target":")" + kHash + R"("})"},
      {"HISTORY WHERE subject = \"a\"",
       R"({"kind":"history","hash":"","where_clause":{"condition":{"kind":"comparison","field":"subject",)"
       R"("comparator":"eq","value":{"kind":"string","value":"a"}}}})"},
      {"DESCRIBE", R"({"kind":"describe","target":"schema"})"},
      {"DESCRIBE fact", R"({"kind":"describe","target":{"grain_type":"facts"}})"},
      {"DESCRIBE FIELDS", R"({"kind":"describe","target":{"fields":null}})"},
      {"DESCRIBE fields events", R"({"kind":"describe","target":{"fields":"events"}})"},
      {"DESCRIBE policy", R"({"kind":"describe","target":"loop_policy"})"},
      {"DESCRIBE loop_policy", R"({"kind":"describe","target":"schema"})"},
      {"DESCRIBE QUERY \"q\"", R"({"kind":"describe","target":{"query":"q"}})"},
      {"DESCRIBE ALL", "ERROR CAL-E002: Unexpected token: expected end of query, found ALL"},
      {"EXPLAIN EXPLAIN DESCRIBE", "ERROR CAL-E002: Unexpected token: expected RECALL, ASSEMBLE, set operation, "
                                   "ADD, SUPERSEDE, REVERT, BATCH, or COALESCE, found DESCRIBE statement"},
      {"COALESCE { RECALL facts } OR { RECALL goals } Else { RECALL events }",
       R"({"kind":"coalesce","grain_type":"all","where_clause":null,"branches":[{"query":)" +
           tree("RECALL facts") + R"(},{"query":)" + tree("RECALL goals") + R"(}],"else_branch":)" +
           tree("RECALL events") + "}"},
      {"COALESCE { RECALL facts } OR RECALL goals",
       "ERROR CAL-E002: Unexpected token: expected {, found RECALL"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.json) << c.text;
}

TEST(ReadStatementTrees, SpansOfRefusalsAndBranches) {
  // A span holds start offset, end offset, line and column. Offsets count from 0 with the end
  // excluded, and columns count from 1. With two leading spaces the keyword runs from 2 to 10 and
  // starts at column 3.
  auto few = parse_with_params("  COALESCE (RECALL facts)");
  ASSERT_FALSE(few);
  EXPECT_EQ(*few.error().span(), (Span{2, 10, 1, 3}));
  EXPECT_EQ(few.error().hint(), "COALESCE requires 2-5 RECALL branches.");
  // Too many branches are reported like too few: the span covers the COALESCE keyword and not the
  // surplus branch.
  auto six = parse_with_params("COALESCE (RECALL facts, RECALL facts, RECALL facts, RECALL facts, RECALL facts, "
                               "RECALL facts)");
  ASSERT_FALSE(six);
  EXPECT_EQ(*six.error().span(), (Span{0, 8, 1, 1}));
  auto nested = parse_with_params("EXPLAIN DESCRIBE");
  // The error points at EXPLAIN, offsets 0 to 7, and not at the statement it wraps.
  EXPECT_EQ(*nested.error().span(), (Span{0, 7, 1, 1}));
  EXPECT_EQ(nested.error().hint(), "EXPLAIN may only wrap statements that produce an execution plan.");

  auto braced = parse_with_params("COALESCE { RECALL facts } OR { RECALL goals }");
  ASSERT_TRUE(braced) << braced.error().to_string();
  const auto& c = std::get<CoalesceStmt>(braced->statement.node);
  // In the braced form a branch's span is its closing brace: offset 24 for the first branch and 44
  // for the second. The statement's own span runs from the keyword to the end of the last brace.
  EXPECT_EQ(c.branches[0].span, (Span{24, 25, 1, 25}));
  EXPECT_EQ(c.branches[1].span, (Span{44, 45, 1, 45}));
  EXPECT_EQ(c.span, (Span{0, 45, 1, 1}));
}

// Runs a statement and returns its payload with sorted keys, so expected strings list their keys
// alphabetically. Warnings are handed over only on success; after an error the caller's vector
// keeps its earlier content.
std::string run_json(const CalExecutor& exec, std::string_view text, const TestFacade& facade,
                     std::vector<std::string>* warnings = nullptr) {
  auto r = exec.execute(text, facade);
  if (!r) return "ERROR " + r.error().to_string();
  if (warnings) *warnings = r->warnings;
  return core::write_sorted(r->payload_json());
}

TEST(ReadStatementExec, LetCapsAndProjects) {
  TestFacade facade;
  facade.read_only = true;
  // The last two arguments are remainder and quotient of 250, so no two grains share the same
  // pair; the last grain, 1499, gets 249 and 5. The subjects repeat as s0, s1 and s2.
  for (int i = 0; i < 1500; ++i) {
    facade.hits.push_back(fact("s" + std::to_string(i % 3), "o", 0.9, static_cast<std::uint8_t>(i % 250),
                               static_cast<std::uint8_t>(i / 250)));
  }
  // Both limits lie above the 1500 stored grains. With a lower limit the recall itself would cut
  // the list, and the cap of 1000 on LET would not be what is measured.
  CalExecutor exec(CalExecutorConfig{.max_limit = 5000, .default_limit = 5000});
  std::vector<std::string> warnings;
  const std::string out = run_json(
      exec, "LET $who = RECALL facts SUBJECTS; RECALL facts WHERE subject IN $who LIMIT 1", facade,
      &warnings);
  ASSERT_FALSE(out.starts_with("ERROR")) << out;
  EXPECT_EQ(warnings, std::vector<std::string>{"LET $who produced 1500 grains (capped to 1000)"});
  // The bound list reached the main recall's pushdown.
  ASSERT_TRUE(facade.last().subjects.has_value());
  // Repeated subjects count towards the cap: the list holds 1000 entries although only three
  // different names exist.
  EXPECT_EQ(facade.last().subjects->size(), 1000U);
}

TEST(ReadStatementExec, BatchTurnsARefusedEntryIntoItsResult) {
  TestFacade facade;
  facade.hits.push_back(fact("a", "b", 0.9, 1));
  // Only the read scope is granted, so the EXISTS entry may run and the ADD entry may not.
  CalExecutor exec(CalExecutorConfig{.scopes = {"read"}});
  const std::string out =
      run_json(exec, "BATCH { EXISTS facts ; ADD fact SET subject = \"x\" BECAUSE \"r\" }", facade);
  const core::Json parsed = core::Json::parse(out);
  // Results are keyed by the entry's position, written as text. The first entry keeps its answer
  // although the second is refused.
  EXPECT_EQ(parsed["results"]["0"]["exists"], true);
  // The refusal becomes an ordinary result carrying the error message and the statement kind, so
  // the batch as a whole still succeeds.
  EXPECT_EQ(parsed["results"]["1"],
            (core::Json{{"message", "CAL-E114: insufficient scope: 'add' requires 'write' scope"},
                        {"statement", "add"},
                        {"type", "unsupported"}}));
}

// A condition the store can take over needs only a small window. One that the executor has to test
// itself, the residual, needs a wide one, because matching grains may lie behind others that fail
// it.
TEST(ReadStatementExec, ExistsAndHistoryWidenOnlyForAResidual) {
  TestFacade facade;
  facade.hits = {fact("a", "x", 0.9, 1), fact("b", "y", 0.3, 2)};
  CalExecutor exec(CalExecutorConfig{});
  // The facade hands back its first grain without applying the subject condition, so the hash is
  // that of grain 1. What matters here is the limit of 1 that was requested.
  EXPECT_EQ(run_json(exec, "EXISTS facts WHERE subject = \"b\"", facade),
            R"({"exists":true,"hash":")" + testing::test_hash(1).to_hex() + R"(","type":"exists"})");
  EXPECT_EQ(facade.last().limit, 1U);
  // The first grain has confidence 0.9 and fails the test; the second, at 0.3, passes. With a
  // window of 1 the second grain would not be seen and the answer would be false.
  EXPECT_EQ(run_json(exec, "EXISTS facts WHERE confidence < 0.5", facade),
            R"({"exists":true,"hash":")" + testing::test_hash(2).to_hex() + R"(","type":"exists"})");
  EXPECT_EQ(facade.last().limit, 1000U);
  // The result is ignored, since only the requested limit matters: 10 for a plain subject
  // condition, 1000 once confidence has to be tested.
  run_json(exec, "HISTORY WHERE subject = \"a\"", facade);
  EXPECT_EQ(facade.last().limit, 10U);
  run_json(exec, "HISTORY WHERE confidence < 0.5", facade);
  EXPECT_EQ(facade.last().limit, 1000U);
  EXPECT_EQ(run_json(exec, "HISTORY sha256:" + std::string(63, 'c'), facade),
            "ERROR CAL-E015: Invalid hash \"" + std::string(63, 'c') + "\"");
}

TEST(ReadStatementExec, ExplainScopeNotes) {
  TestFacade facade;
  // Each of the three settings adds one note to the filters of the plan below. Disabled writes do
  // not stop EXPLAIN, which describes the ADD without running it.
  CalExecutor exec(CalExecutorConfig{.namespace_name = "ns", .user_id = "u", .tier1_enabled = false});
  const core::Json plan =
      core::Json::parse(run_json(exec, "EXPLAIN ADD fact SET subject = \"a\" BECAUSE \"r\"", facade))["plan"];
  EXPECT_EQ(plan["query_routing"], "unknown");
  EXPECT_EQ(plan["estimated_cost"], "O(n) full scan (namespace: from capability token)");
  EXPECT_EQ(plan["filters"], (core::Json{"namespace_override (capability token)", "user_id_override (capability token)",
                                         "tier1_disabled (read-only mode)"}));
  const core::Json recent = core::Json::parse(run_json(exec, "EXPLAIN RECALL * RECENT 10", facade))["plan"];
  // The star names no single grain type, so the plan holds null.
  EXPECT_TRUE(recent["grain_type"].is_null());
  // The text form refuses EXPLAIN of a registry statement; a tree built
  // elsewhere still gets its plan.
  const CalQuery built{CalStatement{ExplainStmt{CalStatement{DropTemplateStmt{"t", std::nullopt}}, std::nullopt}},
                       {}, {}, {}, {}, {}, {}, {}};
  // Running the tree directly skips the parser, and with it the check on what EXPLAIN may wrap.
  auto drop = exec.execute_parsed(built, "EXPLAIN", facade);
  ASSERT_TRUE(drop.has_value());
  const core::Json plan_of_drop = core::Json::parse(core::write_sorted(drop->payload_json()))["plan"];
  EXPECT_EQ(plan_of_drop["query_routing"], "template_registry_delete");
  EXPECT_EQ(plan_of_drop["filters"][0], "template_name: t");
  const core::Json since = core::Json::parse(run_json(exec, "EXPLAIN RECALL facts SINCE \"1d\"", facade))["plan"];
  // A time bound is listed as a filter of its own kind and comes first, although this executor
  // also has a namespace and a user set.
  EXPECT_EQ(since["filters"][0], "temporal");
}

}  // namespace
}  // namespace kelno::cal
