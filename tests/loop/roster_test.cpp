// The built-in roster: order, manifests and every default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/analyzer/roster.hpp"

namespace kelno::loop {
namespace {

// Holds the expected manifest of one analyzer. Rows are matched to the roster by position and not
// by id, so the order of the rows is itself part of what is checked.
struct Row {
  std::string id;
  std::string title;
  std::vector<Capability> requires_caps;
  bool default_on;
  bool auto_apply;
  Tier tier;
  // Compared as text with the output of write_sorted, so the keys must stand in sorted order and
  // the numbers must be spelled as the writer prints them, as in 0.4.
  std::string defaults;  // the resolved map without overrides
};

// A function-local static is built on the first call and then shared, so indexing table() inside
// the loop copies nothing.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"loop.tool_failure/1", "Tool-failure clustering", {}, true, false, Tier::T0,
       R"({"min_abs":50,"min_count":3,"min_rate":0.4,"window_days":30})"},
      {"loop.duplicate_sweep/1", "Duplicate sweep", {}, true, true, Tier::T1, R"({"jaccard":0.9})"},
      {"loop.contradiction_sweep/1", "Contradiction sweep", {}, true, false, Tier::T0, R"({"extra_relations":""})"},
      {"loop.fork_surfacing/1", "Fork surfacing", {Capability::Forks}, true, false, Tier::T0, "{}"},
      {"loop.staleness/1", "Staleness", {}, true, false, Tier::T0, R"({"grace_days":0})"},
      {"loop.skill_stall/1", "Skill stall", {}, true, false, Tier::T0,
       R"({"max_proficiency":0.4,"min_practice":5})"},
      {"loop.goal_stagnation/1", "Goal stagnation", {}, false, false, Tier::T0,
       R"({"max_progress":0.1,"min_age_days":30})"},
      {"loop.cold_grains/1", "Cold grains", {Capability::Telemetry}, true, false, Tier::T0,
       R"({"max_recalls":0,"min_age_days":30})"},
      {"loop.coverage_gap/1", "Coverage gap", {Capability::Telemetry}, true, false, Tier::T0,
       R"({"min_empty_ratio":0.8,"min_runs":3})"},
      {"loop.budget_pressure/1", "Budget pressure", {Capability::Telemetry}, true, false, Tier::T0,
       R"({"min_overflow_ratio":0.5,"min_samples":20})"},
      {"loop.outcome_review/1", "Outcome review", {}, true, false, Tier::T0, "{}"},
      {"loop.retention_sweep/1", "Retention sweep", {}, false, false, Tier::T0,
       R"({"grain_type":"","max_age_days":0,"max_grains":500})"},
      {"loop.run_outcome/1", "Run outcomes", {}, true, false, Tier::T0,
       R"({"min_failure_ratio":0.5,"min_folds_per_run":1,"min_runs":3,"min_usd_micros":5000000})"},
      {"loop.adapter_intake/1", "Adapter intake", {}, true, false, Tier::T0, "{}"},
      {"loop.lesson_pile/1", "Lesson pile", {}, false, false, Tier::T0, R"({"max_active":8})"},
  };
  return rows;
}

// The sizes are asserted before the loop because table()[i] is read at each roster index; a longer
// roster would otherwise run past the rows.
TEST(Roster, FifteenInOrderWithTheirManifestsAndDefaults) {
  const auto roster = builtin_analyzers();
  ASSERT_EQ(roster.size(), table().size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    const AnalyzerManifest& m = roster[i]->manifest();
    const Row& row = table()[i];
    EXPECT_EQ(m.id, row.id);
    EXPECT_EQ(m.title, row.title) << row.id;
    // Only the presence of a description is checked, so its wording can change without touching
    // the table.
    EXPECT_FALSE(m.description.empty()) << row.id;
    EXPECT_EQ(m.requires_caps, row.requires_caps) << row.id;
    EXPECT_EQ(m.default_on, row.default_on) << row.id;
    EXPECT_EQ(m.auto_apply_eligible, row.auto_apply) << row.id;
    EXPECT_EQ(m.tier, row.tier) << row.id;
    EXPECT_EQ(m.trust_class, TrustClass::Builtin) << row.id;
    // Resolving an empty override object leaves just the defaults, which makes the whole parameter
    // map visible, including an empty map written as {}.
    auto defaults = m.resolve_params(core::Json::object());
    ASSERT_TRUE(defaults) << row.id;
    EXPECT_EQ(core::write_sorted(*defaults), row.defaults) << row.id;
  }
  // Integers stay integers and floats floats in the resolved defaults.
  auto tool = roster[0]->manifest().resolve_params(core::Json::object());
  EXPECT_TRUE((*tool)["min_count"].is_number_integer());
  EXPECT_TRUE((*tool)["min_rate"].is_number_float());
}

// Both rosters are alive at once, so differing pointers prove that no analyzer object is shared,
// while equal manifests prove that the content does not vary from call to call.
TEST(Roster, EachCallBuildsAnIndependentEqualRoster) {
  const auto a = builtin_analyzers();
  const auto b = builtin_analyzers();
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NE(a[i].get(), b[i].get());
    EXPECT_EQ(a[i]->manifest(), b[i]->manifest());
  }
}

TEST(Roster, BoundsOfTheTabledParameters) {
  const auto roster = builtin_analyzers();
  // Resolves overrides against the analyzer at a roster index and gives the refusal detail, or
  // "accepted". The parsed JSON is dereferenced directly, so the override text must be well
  // formed. The indices follow the order of table().
  auto refuse = [&](std::size_t at, std::string_view overrides) {
    auto parsed = core::parse_json(overrides);
    auto r = roster[at]->manifest().resolve_params(*parsed);
    return r ? std::string("accepted") : r.error().detail();
  };
  // The range includes both ends: 365 is the last accepted value and 366 the first one refused.
  EXPECT_EQ(refuse(0, R"({"window_days":366})"), "window_days: 366 out of range [1, 365]");
  EXPECT_EQ(refuse(1, R"({"jaccard":0.49})"), "jaccard: 0.49 out of range [0.5, 1]");
  // The text has 26 letters and 7 digits, 33 characters in all, one more than the limit.
  EXPECT_EQ(refuse(11, R"({"grain_type":"abcdefghijklmnopqrstuvwxyz0123456"})"), "grain_type: length 33 exceeds max 32");
  EXPECT_EQ(refuse(12, R"({"min_usd_micros":-1})"), "min_usd_micros: -1 out of range [0, 9223372036854775807]");
  // Index 7 is cold grains and index 6 goal stagnation. Both have a min_age_days, yet 0 passes for
  // the first and is refused by the second, so bounds belong to the analyzer and not to the
  // parameter's name.
  EXPECT_EQ(refuse(7, R"({"min_age_days":0})"), "accepted");
  EXPECT_EQ(refuse(6, R"({"min_age_days":0})"), "min_age_days: 0 out of range [1, 3650]");
  // Fork surfacing resolves to an empty default map, and a key it does not know is refused instead
  // of ignored.
  EXPECT_EQ(refuse(3, R"({"x":1})"), "unknown parameter \"x\"");
}

}  // namespace
}  // namespace kelno::loop
