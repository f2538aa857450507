/*
 * Pins down how a WHERE condition is judged against a single grain, how field names and dotted
 * paths find their value, and how hints and literals are worded. Conditions start as text and pass
 * through the real parser, except where a test builds the tree by hand, so a failure here can come
 * from either side. A result has three states: true, false, or undecided when a field gives
 * nothing to compare. Grains are built in memory, with no store involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/exec/where_eval.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parse errors are reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The IS NULL condition returned after a failed parse lets the caller's remaining cases
// run; the test is already marked failed by then, whatever that condition evaluates to.
Condition where_of(const std::string& condition) {
  auto q = parse_with_params("RECALL * WHERE " + condition);
  EXPECT_TRUE(q.has_value()) << condition << ": " << (q ? "" : q.error().to_string());
  if (!q) return Condition{IsNullCond{"<parse failed>"}, std::nullopt};
  // Relies on the fixed prefix above, which makes the statement a recall with a WHERE clause, so
  // neither the variant access nor the clause is checked.
  return std::get<RecallStmt>(q->statement.node).where_clause->condition;
}

// The score is fixed at 0.5, the value the `score` lookup further down expects.
CalGrainResult grain(std::string type, core::Json fields, std::string hash = std::string(64, 'a')) {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = std::move(type);
  g.score = 0.5;
  g.fields = std::move(fields);
  return g;
}

// Emptiness has to be tested before the value is read.
std::string truth_text(Truth t) { return !t ? "undecided" : (*t ? "true" : "false"); }

struct TruthCase {
  const char* condition;
  const char* expected;
};

TEST(WhereTruth, LeavesOverPresentMissingAndNullFields) {
  const CalGrainResult g = grain("fact", core::Json{{"subject", "bob smith"},
                                                    {"relation", "PREFERENCE"},
                                                    {"confidence", 0.9},
                                                    {"status", nullptr},
                                                    {"n", 3}});
  // Null and missing agree under IS NULL and both leave a comparison undecided, but they part ways
  // on CONTAINS: null gives false, missing stays undecided. A present value of the wrong type
  // decides the case as false, as with confidence = "0.9" or subject > 1. CONTAINS is
  // case-sensitive, so "Bob" is not found in "bob smith".
  const std::vector<TruthCase> cases{
      {"confidence >= 0.5", "true"},
      {"confidence < 0.5", "false"},
      {"missing >= 0.5", "undecided"},
      {"missing IS NULL", "true"},
      {"status IS NULL", "true"},
      {"confidence IS NULL", "false"},
      {"status IS NOT NULL", "false"},
      {"status != \"done\"", "undecided"},
      {"subject != \"alice\"", "true"},
      {"confidence = 0.9", "true"},
      {"confidence = 0.9000001", "false"},
      {"confidence = \"0.9\"", "false"},
      {"subject > 1", "false"},
      {"n = 3", "true"},
      {"subject IN (\"bob smith\", \"x\")", "true"},
      {"subject CONTAINS \"Bob\"", "false"},
      {"subject CONTAINS \"smith\"", "true"},
      {"status CONTAINS \"x\"", "false"},
      {"missing CONTAINS \"x\"", "undecided"},
      {"subject STARTS WITH \"bob\"", "true"},
      {"confidence STARTS WITH \"0\"", "false"},
      {"relation IS PREFERENCE", "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truth_text(grain_condition_truth(g, where_of(c.condition))), c.expected) << c.condition;
  }
  // Empty lists, which the parser never produces but a built tree may hold.
  auto in = [](std::string field) { return Condition{InCond{std::move(field), {}}, std::nullopt}; };
  // No value can be in an empty list, so a present subject gives false for IN and true for NOT IN.
  // A missing field is undecided for both: its absence outweighs the empty list.
  auto not_in = [](std::string field) { return Condition{NotInCond{std::move(field), {}}, std::nullopt}; };
  EXPECT_EQ(truth_text(grain_condition_truth(g, in("subject"))), "false");
  EXPECT_EQ(truth_text(grain_condition_truth(g, not_in("subject"))), "true");
  EXPECT_EQ(truth_text(grain_condition_truth(g, in("missing"))), "undecided");
  EXPECT_EQ(truth_text(grain_condition_truth(g, not_in("missing"))), "undecided");
}

TEST(WhereTruth, KleeneConnectivesEvaluateBothSides) {
  // Undecided loses to the value that settles the connective: false for AND, true for OR. The
  // swapped pairs check that an undecided left side does not end the evaluation early: `b = 1 AND
  // a = 2` has to reach its right side to become false.
  const CalGrainResult g = grain("fact", core::Json{{"a", 1}});
  // t: a = 1, f: a = 2, u: b = 1 (missing).
  const std::vector<TruthCase> cases{
      {"a = 1 AND b = 1", "undecided"}, {"a = 2 AND b = 1", "false"}, {"b = 1 AND a = 2", "false"},
      {"a = 1 AND a = 1", "true"},      {"a = 1 OR b = 1", "true"},   {"b = 1 OR a = 1", "true"},
      {"a = 2 OR b = 1", "undecided"},  {"a = 2 OR a = 2", "false"},  {"NOT b = 1", "undecided"},
      {"NOT a = 1", "false"},           {"NOT a = 2", "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truth_text(grain_condition_truth(g, where_of(c.condition))), c.expected) << c.condition;
  }
}

TEST(WhereResolve, SpecialNamesAndToolDefaults) {
  // A tool grain without these fields still resolves them. They are defaults only: a stored
  // "failed" wins, and a fact gets no such default.
  const CalGrainResult tool = grain("tool", core::Json::object());
  EXPECT_EQ(resolve_grain_field(tool, "status"), core::Json("completed"));
  EXPECT_EQ(resolve_grain_field(tool, "kind"), core::Json("execution"));
  const CalGrainResult failed = grain("tool", core::Json{{"status", "failed"}});
  EXPECT_EQ(resolve_grain_field(failed, "status"), core::Json("failed"));
  const CalGrainResult f = grain("fact", core::Json::object());
  EXPECT_FALSE(resolve_grain_field(f, "status").has_value());
  // Both names read the grain's own kind, not its fields, which are empty here.
  EXPECT_EQ(resolve_grain_field(f, "type"), core::Json("fact"));
  EXPECT_EQ(resolve_grain_field(f, "grain_type"), core::Json("fact"));
  EXPECT_EQ(resolve_grain_field(f, "score"), core::Json(0.5));
  CalGrainResult nan = f;
  // NaN has no JSON number form and is unequal even to itself, so such a score resolves as if it
  // were absent.
  nan.score = std::nan("");
  EXPECT_FALSE(resolve_grain_field(nan, "score").has_value());
}

TEST(WhereResolve, DottedPathsThroughEmbeddedJsonAndArrays) {
  // `meta` is a string whose text is JSON, and a path continues inside it as if it were nested.
  // `bad` does not parse, so a path below it finds nothing.
  const CalGrainResult g = grain("fact", core::Json{{"meta", "{\"a\":[10,20]}"},
                                                    {"deep", core::Json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}})")},
                                                    {"bad", "not json"}});
  // Array steps are zero-based: `meta.a.1` picks 20 out of [10,20]. A leading plus is accepted,
  // while a minus, an index past the end, an empty last step and a number too big for 64 bits give
  // no value.
  const std::vector<std::pair<const char*, std::optional<core::Json>>> cases{
      {"meta.a.1", core::Json(20)},
      {"meta.a.+1", core::Json(20)},
      {"meta.a.-1", std::nullopt},
      {"meta.a.2", std::nullopt},
      {"meta.a.", std::nullopt},
      {"meta.a.99999999999999999999", std::nullopt},
      {"bad.x", std::nullopt},
      {"deep.a.b.c.d.e.f.g", core::Json{{"h", 1}}},  // 7 segments after the root
      {"deep.a.b.c.d.e.f.g.h", core::Json(1)},      // 8
      {"deep.a.b.c.d.e.f.g.h.i", std::nullopt},     // 9: too deep
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(resolve_grain_field(g, path), expected) << path;
}

TEST(WhereCompare, HashAcceptsSha256Prefix) {
  const std::string hex(64, 'c');
  const CalGrainResult g = grain("fact", core::Json::object(), hex);
  EXPECT_TRUE(grain_matches_condition(g, "hash", Comparator::Eq, Value::string("sha256:" + hex)));
  EXPECT_TRUE(grain_matches_condition(g, "hash", Comparator::Eq, Value::string(hex)));
  EXPECT_TRUE(grain_condition_truth(g, where_of("hash IN (\"sha256:" + hex + "\")")).value_or(false));
  // The prefix is only dropped on the hash field.
  const CalGrainResult s = grain("fact", core::Json{{"subject", hex}});
  EXPECT_FALSE(grain_matches_condition(s, "subject", Comparator::Eq, Value::string("sha256:" + hex)));
}

TEST(WhereSuggest, DidYouMean) {
  // The plural decides the hint. On facts a near miss gets the full name, and a field known
  // elsewhere gets a sentence. With All, `confid` gets nothing, but `role` still gets the
  // sentence, with a star as the kind.
  EXPECT_EQ(suggest_field("confid", GrainTypePlural::Facts), "confidence");
  EXPECT_EQ(suggest_field("tool_name", GrainTypePlural::Facts),
            "'tool_name' exists on a different grain type, not on facts");
  EXPECT_EQ(suggest_field("zzz", GrainTypePlural::Facts), std::nullopt);
  EXPECT_EQ(suggest_field("confid", GrainTypePlural::All), std::nullopt);
  EXPECT_EQ(suggest_field("role", GrainTypePlural::All), "'role' exists on a different grain type, not on *");
}

TEST(WhereLiteral, CalLiteralText) {
  EXPECT_EQ(value_to_cal_literal(Value::array({Value::number(1), Value::string("x")})), "[1, \"x\"]");
  // Five input characters become nine: the quote and the backslash each gain a backslash, and a
  // pair of quotes goes around the whole.
  EXPECT_EQ(value_to_cal_literal(Value::string("a\"b\\c")), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(value_to_cal_literal(Value::number(0.5)), "0.5");
  // Written out without an exponent, as a 1 and 21 zeros.
  EXPECT_EQ(value_to_cal_literal(Value::number(1e21)), "1" + std::string(21, '0'));
  EXPECT_EQ(value_to_cal_literal(Value::boolean(false)), "false");
  EXPECT_EQ(value_to_cal_literal(Value::hash("ab")), "#ab");
  EXPECT_EQ(value_to_cal_literal(Value::parameter("p")), "$p");
}

}  // namespace
}  // namespace kelno::cal
