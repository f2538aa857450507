/*
 * Checks the vocabulary helpers that sort relation names into categories, warn about unknown
 * relations, and turn relation names and timestamps into readable text. The expectations call free
 * functions on literal input, so the tests share no state and need no order. The current time is
 * passed in as an argument, which keeps the time texts independent of the clock.
 */
#include <gtest/gtest.h>

#include "cal/present/humanize.hpp"
#include "cal/present/relations.hpp"

namespace kelno::cal {
namespace {

TEST(VocabRelations, Categories) {
  EXPECT_EQ(parse_relation_category("Agency"), RelationCategory::Agency);
  EXPECT_EQ(parse_relation_category("PREFERENCE"), RelationCategory::Preference);
  // Case is ignored, but the whole word has to match, so a plural gives no category.
  EXPECT_EQ(parse_relation_category("preferences"), std::nullopt);
  EXPECT_EQ(parse_relation_category(""), std::nullopt);
  EXPECT_EQ(expand_category_enum(RelationCategory::Preference),
            (std::vector<std::string>{"mg:requires", "requires", "mg:prefers", "prefers", "mg:avoids", "avoids",
                                      "mg:dislikes", "dislikes"}));
  EXPECT_EQ(expand_category_enum(RelationCategory::Workflow),
            (std::vector<std::string>{"mg:requires_steps", "requires_steps"}));
  EXPECT_EQ(expand_category_enum(RelationCategory::Consensus),
            (std::vector<std::string>{"mg:agrees_with", "agrees_with"}));
}

TEST(VocabRelations, UnknownRelationWarning) {
  auto w = validate_relation("mg:likes");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->to_string(), "CAL-W001: Unknown relation \"mg:likes\"");
  // Names without the exact lower-case mg: prefix stay quiet, and a step action is accepted once
  // something follows its second colon.
  for (std::string_view quiet : {"mg:prefers", "likes", "mg", "mg:step_action:3", "MG:likes"})
    EXPECT_FALSE(validate_relation(quiet)) << quiet;
  EXPECT_TRUE(validate_relation("mg:step_action:"));
  EXPECT_FALSE(is_known_relation("mg:Prefers"));
}

TEST(HumanizeTime, RelativeTexts) {
  const std::int64_t now = 1700000000;
  EXPECT_EQ(humanize::humanize_time(0, now), "unknown");
  EXPECT_EQ(humanize::humanize_time(now + 1, now), "in the future");
  EXPECT_EQ(humanize::humanize_time(now - 59, now), "just now");
  EXPECT_EQ(humanize::humanize_time(now - 60, now), "1m ago");
  EXPECT_EQ(humanize::humanize_time(now - 7 * 86400, now), "~1w ago");
  // From 30 days on, the text switches from a relative age to the calendar date.
  EXPECT_EQ(humanize::humanize_time(now - 30 * 86400, now), epoch_to_date_string(now - 30 * 86400));
  EXPECT_EQ(epoch_to_date_string(0), "1970-01-01");
  EXPECT_EQ(epoch_to_date_string(951782400), "2000-02-29");
  EXPECT_EQ(humanize_relation("works_at"), "works at");
  // Only the part up to the first colon is dropped; later colons stay.
  EXPECT_EQ(humanize_relation("a:b:c_d"), "b:c d");
}

}  // namespace
}  // namespace kelno::cal
