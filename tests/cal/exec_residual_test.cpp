/*
 * Checks how a WHERE clause is divided between the store scan and the per-grain filter, and how
 * time phrases become millisecond bounds. The helper plan() parses a RECALL text, lets
 * apply_where_clause move what it can into RecallParams, then asks plan_residual_where for the
 * condition that still has to be checked on each grain. Both steps append to one warnings list,
 * and the second runs only if the first succeeded. A finished plan therefore has three outcomes:
 * an error, a success with nothing left to check, or a success holding a condition.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/exec/residual.hpp"
#include "cal/exec/time_window.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// The grain type travels with the condition because field checks depend on it: an unknown name is
// accepted with a warning on All but refused on facts.
struct Parsed {
  Condition condition;
  GrainTypePlural grain_type = GrainTypePlural::All;
};

// The text must be a RECALL statement with a WHERE clause. EXPECT is used since gtest's ASSERT
// macros return void and cannot stand in a function that returns a value; a failed parse marks the
// test failed and goes on with a placeholder condition.
Parsed parse_where(const std::string& text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
  if (!q) return {Condition{IsNullCond{"<parse failed>"}, std::nullopt}};
  const auto& r = std::get<RecallStmt>(q->statement.node);
  return {r.where_clause->condition, r.grain_type};
}

// The residual has two layers: the outer result says whether planning worked, the inner optional
// whether a condition is left. So p.residual.has_value() and p.residual->has_value() ask different
// questions, and the second needs the first to be true.
struct Plan {
  RecallParams params;
  CalResult<std::optional<Condition>> residual = std::optional<Condition>{};
  std::vector<std::string> warnings;
};

// An error from either step ends up in the residual slot, so a test looks in one place whichever
// step refused the text. Bindings and configuration reach only the pushdown step.
Plan plan(const std::string& text, const BindingValues& bindings = {}, const CalExecutorConfig& config = {}) {
  Plan p;
  const Parsed parsed = parse_where(text);
  auto pushed = apply_where_clause(parsed.condition, p.params, p.warnings, bindings, config);
  if (!pushed) {
    p.residual = std::unexpected(pushed.error());
    return p;
  }
  // The residual is planned from the whole parsed condition, not from a remainder handed over by
  // the pushdown. The two functions must therefore agree on which leaves are pushed, or a
  // constraint would be lost or checked twice.
  p.residual = plan_residual_where(parsed.condition, parsed.grain_type, p.warnings);
  return p;
}

TEST(ResidualPlan, PushdownAndResidualSplit) {
  {
    const Plan p = plan("RECALL facts WHERE subject = \"a\" AND confidence > 0.8");
    ASSERT_TRUE(p.residual.has_value());
    EXPECT_FALSE(p.residual->has_value());
    EXPECT_EQ(p.params.subject, "a");
    EXPECT_EQ(p.params.min_confidence, 0.8);
  }
  {
    // min_confidence can express only a lower bound, so an upper limit stays whole in the
    // residual.
    const Plan p = plan("RECALL facts WHERE confidence < 0.8");
    ASSERT_TRUE(p.residual.has_value() && p.residual->has_value());
    EXPECT_TRUE(std::holds_alternative<ComparisonCond>((*p.residual)->node));
    EXPECT_FALSE(p.params.min_confidence.has_value());
  }
  {
    // Neither side of an OR may be pushed: narrowing the scan to subject "a" would lose the grains
    // that match only through "b".
    const Plan p = plan("RECALL facts WHERE subject = \"a\" OR subject = \"b\"");
    ASSERT_TRUE(p.residual.has_value() && p.residual->has_value());
    EXPECT_TRUE(std::holds_alternative<OrCond>((*p.residual)->node));
    EXPECT_FALSE(p.params.subject.has_value());
  }
  {
    // Two residual sides stay joined; the pushed leaf in between is gone.
    const Plan p = plan("RECALL facts WHERE confidence < 0.8 AND subject = \"a\" AND object STARTS WITH \"x\"");
    ASSERT_TRUE(p.residual.has_value() && p.residual->has_value());
    // With the middle leaf dropped, the remaining AND must hold the other two directly and in
    // written order: confidence on the left, object on the right.
    const auto* both = std::get_if<AndCond>(&(*p.residual)->node);
    ASSERT_NE(both, nullptr);
    EXPECT_TRUE(std::holds_alternative<ComparisonCond>(both->left->node));
    EXPECT_TRUE(std::holds_alternative<StartsWithCond>(both->right->node));
  }
  {
    // Last equal pushdown wins, no residual.
    const Plan p = plan("RECALL facts WHERE subject = \"a\" AND subject = \"b\"");
    EXPECT_EQ(p.params.subject, "b");
    EXPECT_FALSE(p.residual->has_value());
  }
  {
    // session_id is pushed and also checked per grain.
    const Plan p = plan("RECALL events WHERE session_id = \"s1\"");
    EXPECT_EQ(p.params.session_id, "s1");
    EXPECT_TRUE(p.residual->has_value());
  }
}

// When the configuration sets a namespace and user, WHERE equalities on them are neither pushed
// nor kept as residual. The configured values are not copied into the params either; both stay
// unset.
TEST(ResidualPlan, ConfigurationWinsOverWhereEqualities) {
  CalExecutorConfig config;
  config.namespace_name = "ns-run";
  config.user_id = "u-run";
  const Plan p = plan("RECALL facts WHERE namespace = \"other\" AND user_id = \"someone\"", {}, config);
  EXPECT_FALSE(p.params.namespace_name.has_value());
  EXPECT_FALSE(p.params.user_id.has_value());
  EXPECT_FALSE(p.residual->has_value());
}

TEST(ResidualPlan, ValidationErrors) {
  struct Case {
    const char* text;
    const char* message;
    std::optional<std::string> hint;
  };
  // The first three entries fail because of operator or position, the last three because of the
  // field name. The hint varies with the name: one that belongs to another grain type is
  // explained, "confid" is close enough to suggest "confidence", and "zzz" gets none.
  const std::vector<Case> cases{
      {"RECALL facts WHERE time = \"x\" OR subject = \"a\"",
       "CAL-E061: Engine-level field \"time\" cannot be used under NOT/OR; it narrows the scan and has no "
       "per-grain value to filter on",
       std::nullopt},
      {"RECALL facts WHERE tags CONTAINS \"x\"",
       "CAL-E061: Engine-level field \"tags\" cannot be used with CONTAINS; it narrows the scan and has no "
       "per-grain value to filter on",
       std::nullopt},
      {"RECALL facts WHERE NOT scope > 1",
       "CAL-E061: Engine-level field \"scope\" cannot be used under NOT/OR; it narrows the scan and has no "
       "per-grain value to filter on",
       std::nullopt},
      {"RECALL facts WHERE tool_name = \"x\"", "CAL-E060: Field \"tool_name\" is not available on grain type \"facts\"",
       "'tool_name' exists on a different grain type, not on facts"},
      {"RECALL facts WHERE confid = 1", "CAL-E060: Field \"confid\" is not available on grain type \"facts\"",
       "confidence"},
      {"RECALL facts WHERE zzz = 1", "CAL-E060: Field \"zzz\" is not available on grain type \"facts\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Plan p = plan(c.text);
    ASSERT_FALSE(p.residual.has_value()) << c.text;
    // The hint is compared separately because to_string() does not include it.
    EXPECT_EQ(p.residual.error().to_string(), c.message) << c.text;
    EXPECT_EQ(p.residual.error().hint(), c.hint) << c.text;
  }
  // A path deeper than 8 segments (the parser refuses one too; a tree built
  // elsewhere may still hold it).
  std::vector<std::string> warnings;
  // Nine segments, one over the limit. The path is refused even for All, where an unknown plain
  // name only warns, and the message names just the first segment.
  const Condition deep{ComparisonCond{"a.b.c.d.e.f.g.h.i", Comparator::Eq, Value::number(1)}, std::nullopt};
  auto r = plan_residual_where(deep, GrainTypePlural::All, warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "CAL-E060: Field \"a\" is not available on grain type \"*\"");
  EXPECT_EQ(r.error().hint(), "a field path may be at most 8 segments deep");
  // A name with a colon passes on facts without a warning, while a plain unknown name such as
  // "zzz" is refused there.
  const Condition colon{ComparisonCond{"x:y", Comparator::Eq, Value::number(1)}, std::nullopt};
  EXPECT_TRUE(plan_residual_where(colon, GrainTypePlural::Facts, warnings).has_value());
  EXPECT_TRUE(warnings.empty());
}

TEST(ResidualPlan, AcceptedLeavesAndWarnings) {
  {
    const Plan p = plan("RECALL * WHERE colour = \"red\"");
    ASSERT_TRUE(p.residual.has_value());
    EXPECT_TRUE(p.residual->has_value());
    ASSERT_EQ(p.warnings.size(), 1U);
    EXPECT_EQ(p.warnings[0],
              "CAL-W010: WHERE field 'colour' is not a recognized field on any grain type; it will match only "
              "grains that carry it. Check the field name.");
  }
  // The eight-segment path sits exactly on the depth limit. It is left out of the empty-warnings
  // check below, so the loop says nothing on whether it warns.
  for (const char* text : {"RECALL * WHERE a.b.c.d.e.f.g.h = 1",
                           "RECALL * WHERE role = \"user\"", "RECALL facts WHERE importance < 0.2"}) {
    const Plan p = plan(text);
    EXPECT_TRUE(p.residual.has_value()) << text << ": " << (p.residual ? "" : p.residual.error().to_string());
    if (std::string(text).find("a.b") == std::string::npos) {
      EXPECT_TRUE(p.warnings.empty()) << text;
    }
  }
}

TEST(ResidualPlan, RelationCategories) {
  {
    // A category expands into a list of relations in the params, which covers the condition fully
    // and leaves no residual.
    const Plan p = plan("RECALL facts WHERE relation IS preference");
    ASSERT_TRUE(p.params.relations.has_value());
    EXPECT_FALSE(p.params.relations->empty());
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_FALSE(p.residual->has_value());
  }
  {
    RecallParams params;
    std::vector<std::string> warnings;
    // An unknown category is no error: the call succeeds, relations stays unset rather than
    // becoming an empty list, and the warning is the only sign.
    const Condition c{IsCategoryCond{"relation", "nonsense"}, std::nullopt};
    ASSERT_TRUE(apply_where_clause(c, params, warnings, {}, {}).has_value());
    EXPECT_FALSE(params.relations.has_value());
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0], "Unknown relation category 'nonsense'; no relations expanded.");
  }
  {
    const Plan p = plan("RECALL facts WHERE subject IS preference");
    ASSERT_EQ(p.warnings.size(), 1U);
    EXPECT_TRUE(p.warnings[0].starts_with("CAL-W008: IS preference used on field 'subject'")) << p.warnings[0];
    EXPECT_FALSE(p.params.subject.has_value());
  }
}

TEST(ResidualPlan, InListsAndParameters) {
  // Binding names are written without the dollar sign. One list parameter inside IN expands to all
  // its elements, here three subjects.
  const BindingValues bindings{{"names", {"x", "y", "z"}}};
  {
    const Plan p = plan("RECALL facts WHERE subject IN ($names)", bindings);
    ASSERT_TRUE(p.residual.has_value());
    EXPECT_EQ(p.params.subjects, (std::vector<std::string>{"x", "y", "z"}));
  }
  {
    // Numbers and booleans in an IN list on object are turned into text, so 2.5 becomes "2.5".
    const Plan p = plan("RECALL facts WHERE object IN (\"a\", 2.5, true)");
    EXPECT_EQ(p.params.objects, (std::vector<std::string>{"a", "2.5", "true"}));
  }
  {
    // An unbound list parameter fails even on a field that pushes nothing.
    const Plan p = plan("RECALL facts WHERE confidence IN ($missing)", bindings);
    ASSERT_FALSE(p.residual.has_value());
    EXPECT_EQ(p.residual.error().to_string(), "CAL-E008: Unbound parameter \"$missing\"");
    EXPECT_TRUE(p.residual.error().span().has_value());
  }
  {
    // Equality on subject does not convert a number to text as the IN list on object does; it
    // reports a type error.
    const Plan p = plan("RECALL facts WHERE subject = 5");
    ASSERT_FALSE(p.residual.has_value());
    EXPECT_EQ(p.residual.error().to_string(), "CAL-E020: Incompatible types: string vs Number { value: 5.0 }");
  }
  {
    // NOT IN and IN fill separate params, so neither overwrites the other. The number 1 is dropped
    // from the excluded tags, not turned into "1".
    const Plan p = plan("RECALL facts WHERE tags NOT IN (\"a\", 1) AND tags IN (\"b\")");
    EXPECT_EQ(p.params.exclude_tags, (std::vector<std::string>{"a"}));
    EXPECT_EQ(p.params.tags, (std::vector<std::string>{"b"}));
  }
}

// content and summary both feed the single query text, and the first one written wins. That is the
// reverse of repeated subject equalities, where the last wins.
TEST(ResidualPlan, ContainsPushdownAndFreeTextOrder) {
  const Plan p = plan("RECALL facts WHERE object CONTAINS \"tea\" AND content CONTAINS \"first\" AND "
                      "summary CONTAINS \"second\"");
  EXPECT_EQ(p.params.object_contains, "tea");
  EXPECT_EQ(p.params.query, "first");
  EXPECT_FALSE(p.residual->has_value());
}

// The walk goes through AND, OR and NOT; subject occurs twice but is listed once, at its first
// place.
TEST(ResidualFilterNames, DistinctInFirstSeenOrder) {
  std::vector<std::string> names;
  collect_filter_names(parse_where("RECALL facts WHERE subject = \"a\" AND (confidence > 1 OR NOT subject = \"b\")")
                           .condition,
                       names);
  EXPECT_EQ(names, (std::vector<std::string>{"subject", "confidence"}));
}

TEST(ResidualUnapplied, ChecksEveryConstraintTheFacadeLeaves) {
  RecallParams p;
  p.user_id = "u1";
  p.since_ms = 1000;
  p.min_importance = 0.5;
  p.object_contains = "tea";
  p.subject_contains = "bo";
  p.entity = "e";
  // An empty RecallPushdown means the facade applied nothing, so each of the six constraints comes
  // back as a condition. since_ms is checked through created_at, and the order is that of
  // unapplied_pushdown, not of the assignments above.
  const auto all = unapplied_pushdown(p, {});
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  collect_filter_names(*all, names);
  EXPECT_EQ(names, (std::vector<std::string>{"user_id", "created_at", "entity", "importance", "subject", "object"}));

  RecallPushdown applied;
  applied.user_id = applied.time_window = applied.min_importance = applied.object_contains = true;
  applied.subject_contains = applied.entity = true;
  EXPECT_FALSE(unapplied_pushdown(p, applied).has_value());
  EXPECT_FALSE(unapplied_pushdown(RecallParams{}, {}).has_value());
}

TEST(ResidualTimeWindow, TextsToMillisecondBounds) {
  // A fixed clock makes the relative phrases exact: "30m" must give now minus 1,800,000 ms.
  constexpr std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* text;
    TimeBounds expected;
  };
  // Both bounds are inclusive. "before 2024-01-02" ends at 1704153600000 - 1, while a date closing
  // a range counts to its last millisecond: 1704153600000 + 86400000 - 1 = 1704239999999. A single
  // point in time sets only the lower bound, and bare integers are taken as milliseconds.
  const std::vector<Case> cases{
      {"2024-01-02", {1704153600000, std::nullopt}},
      {"2024-01-02T03:04:05Z", {1704164645000, std::nullopt}},
      {"2024-01-02T03:04:05.5+01:00", {1704161045500, std::nullopt}},
      {"before 2024-01-02", {std::nullopt, 1704153599999}},
      {"between 2024-01-01 and 2024-01-02", {1704067200000, 1704239999999}},
      {"BETWEEN 1000 AND 2000", {1000, 2000}},
      {"7 days ago", {now - 7 * 86'400'000LL, std::nullopt}},
      {"last 2 hours", {now - 2 * 3'600'000LL, std::nullopt}},
      {"30m", {now - 30 * 60'000LL, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = parse_time_window(c.text, now);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Covers empty text, an unknown word, a day that does not exist, a range without its end, an
  // unknown unit and a bare clock time; all share one error code.
  for (const char* bad : {"", "soon", "2024-02-30", "between 2024-01-01", "7 fortnights ago", "25:00"}) {
    auto r = parse_time_window(bad, now);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "CAL-E002");
  }
}

}  // namespace
}  // namespace kelno::cal
