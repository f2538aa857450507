/*
 * Stores skill records in the rig's substrate and checks which of them the SkillStall analyzer
 * reports as practiced but still not proficient. Each record is judged on its own: by default it
 * needs a practice count of at least 5 and a proficiency of at most 0.4. The tests cover how those
 * fields are read and rounded, the full content of one finding, the order of several, and a
 * failing read. Records accumulate in the fixture until a test clears them.
 */
#include "loop/analyzers/skill_stall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::data_of;
using testing::targets;

struct SkillStallFixture : ::testing::Test {
  AnalyzerRig rig;
  SkillStall analyzer;
  int next = 0;

  // The counter gives each record its own hash, even after the grains are cleared, and the hash is
  // returned so that a test can recognise the record in a finding's evidence.
  std::string skill(core::Json fields) {
    const std::string hash = address(std::to_string(next++));
    rig.substrate.add(testing::record("skill", hash, "shared", std::move(fields)));
    return hash;
  }
};

TEST_F(SkillStallFixture, BoundsAndFieldReadingUnderDefaults) {
  struct Case {
    const char* label;
    core::Json fields;
    bool flagged;
    // The proficiency expected in the summary; it is compared only for flagged rows.
    core::Json shown;
  };
  // A proficiency that is no number gives way to confidence, and without either there is no
  // finding. A practice count of 7.0 is not an integer and so reads as 0. The value 0.125 is exact
  // in binary, hence a true tie, and must become 0.13, where rounding half to even would give
  // 0.12.
  const Case cases[] = {
      {"both bounds inclusive", {{"name", "s"}, {"practice_count", 5}, {"proficiency", 0.4}}, true, 0.4},
      {"too little practice", {{"name", "s"}, {"practice_count", 4}, {"proficiency", 0.1}}, false, {}},
      {"proficient enough", {{"name", "s"}, {"practice_count", 9}, {"proficiency", 0.41}}, false, {}},
      {"integer zero shows as a float", {{"name", "s"}, {"practice_count", 5}, {"proficiency", 0}}, true, 0.0},
      {"confidence stands in", {{"name", "s"}, {"practice_count", 5}, {"proficiency", "low"}, {"confidence", 0.3}},
       true, 0.3},
      {"no proficiency at all", {{"name", "s"}, {"practice_count", 50}}, false, {}},
      {"no practice count", {{"name", "s"}, {"proficiency", 0.1}}, false, {}},
      {"float practice counts as 0", {{"name", "s"}, {"practice_count", 7.0}, {"proficiency", 0.1}}, false, {}},
      {"rounded half away", {{"name", "s"}, {"practice_count", 5}, {"proficiency", 0.125}}, true, 0.13},
      {"rounded to two places", {{"name", "s"}, {"practice_count", 5}, {"proficiency", 0.333333}}, true, 0.33},
  };
  for (const auto& c : cases) {
    rig.substrate.grains.clear();
    skill(c.fields);
    auto drafts = rig.drafts(analyzer);
    ASSERT_EQ(drafts.size(), c.flagged ? 1u : 0u) << c.label;
    if (!c.flagged) continue;
    // Comparing the written text tells 0.0 from 0, which the integer-zero row depends on.
    EXPECT_EQ(core::write_sorted(drafts[0].summary.args["proficiency"]), core::write_sorted(c.shown)) << c.label;
  }
}

TEST_F(SkillStallFixture, OneFindingInFull) {
  // Both name fields are set with different values, so the target and the data below show that
  // name takes precedence over skill_name.
  const auto hash = skill({{"name", "parsing"}, {"skill_name", "other"}, {"practice_count", 12}, {"proficiency", 0.2}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "entity:skills/parsing");
  EXPECT_EQ(d.summary.render(), "Skill \"parsing\" isn't improving: practiced 12\u00d7 but proficiency is still 0.2");
  EXPECT_EQ(core::write_sorted(data_of(d)), R"({"practice_count":12,"proficiency":0.2,"skill":"parsing"})");
  EXPECT_THAT(d.evidence, ElementsAre(hash));
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::Flag);
  EXPECT_EQ(d.confidence, 0.8);
  EXPECT_FALSE(d.metric);
  EXPECT_THAT(testing::grain_reads(rig.substrate), ElementsAre("skill -"));
}

// Findings are sorted by skill name, so the unnamed record comes first under an empty name and
// "b", added first, comes last. The two records called "a", one of them through skill_name, are
// not merged: each keeps a finding with its own evidence.
TEST_F(SkillStallFixture, NamesOrderAndDuplicates) {
  skill({{"name", "b"}, {"practice_count", 5}, {"proficiency", 0.1}});
  const auto first_a = skill({{"name", "a"}, {"practice_count", 5}, {"proficiency", 0.1}});
  const auto second_a = skill({{"skill_name", "a"}, {"practice_count", 6}, {"proficiency", 0.2}});
  skill({{"practice_count", 5}, {"proficiency", 0.1}});
  auto drafts = rig.drafts(analyzer);
  EXPECT_THAT(targets(drafts), ElementsAre("entity:skills/", "entity:skills/a", "entity:skills/a", "entity:skills/b"));
  EXPECT_EQ(drafts[0].summary.render(), "Skill \"\" isn't improving: practiced 5\u00d7 but proficiency is still 0.1");
  EXPECT_THAT(drafts[1].evidence, ElementsAre(first_a));
  EXPECT_THAT(drafts[2].evidence, ElementsAre(second_a));
}

// An empty store is a normal result without findings, but a failed read comes back as an error,
// unlike in RunOutcome, which swallows it.
TEST_F(SkillStallFixture, EmptyMemoryAndReadError) {
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  rig.fail("skill");
  EXPECT_EQ(rig.run(analyzer).error().to_string(), "LOP-E001 substrate call failed: read skill failed");
}

}  // namespace
}  // namespace kelno::loop
