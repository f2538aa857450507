/*
 * Checks the table of grain kinds from both ends: an enum value leads to its metadata, and the
 * name and type code found there must lead back to the same value. Further tests pin the refusals,
 * the lists of addable kinds and a few literal texts.
 */
#include <gtest/gtest.h>

#include "core/grain/grain_type.hpp"

namespace kelno::core {
namespace {

TEST(RegistryTest, EveryKindRoundTripsByNameAndCode) {
  for (std::size_t i = 0; i < kGrainTypeCount; ++i) {
    const auto kind = static_cast<GrainType>(i);
    const GrainTypeMeta& m = registry::meta(kind);
    EXPECT_EQ(m.grain_type, kind);
    // Codes start at one, so enum value 0 has code 1, and code 0 is left to name no kind.
    EXPECT_EQ(m.type_code, i + 1);
    EXPECT_EQ(registry::from_str(as_str(kind)), kind);
    // Ends the test on null, because the next check dereferences the result.
    ASSERT_NE(registry::by_type_code(m.type_code), nullptr);
    EXPECT_EQ(registry::by_type_code(m.type_code)->grain_type, kind);
  }
  EXPECT_EQ(debug_name(GrainType::Recommendation), "Recommendation");
  EXPECT_EQ(as_str(GrainType::Trigger), "trigger");
}

TEST(RegistryTest, FromStrIsExact) {
  // Near misses of "fact": the plural, changed case, a space on either side, and empty text. The
  // lookup neither trims nor folds case.
  for (std::string_view bad : {"facts", "Fact", " fact", "fact ", "", "FACT"}) {
    EXPECT_FALSE(registry::from_str(bad).has_value()) << bad;
  }
  EXPECT_EQ(registry::from_str("recommendation"), GrainType::Recommendation);
}

TEST(RegistryTest, TypeCodesOutsideOneToThirteenNameNoKind) {
  EXPECT_EQ(registry::by_type_code(0), nullptr);
  EXPECT_EQ(registry::by_type_code(14), nullptr);
  EXPECT_EQ(registry::by_type_code(255), nullptr);
  EXPECT_EQ(registry::by_type_code(13)->name, "trigger");
  EXPECT_EQ(registry::by_type_code(12)->name, "recommendation");
}

TEST(RegistryTest, AddableAndHostAddableLists) {
  // Comparing whole vectors pins the order of the names as well as the set.
  EXPECT_EQ(registry::addable_type_names(),
            (std::vector<std::string_view>{"fact", "observation", "goal", "skill"}));
  const auto host = registry::host_addable_type_names();
  EXPECT_EQ(host.size(), 12u);
  EXPECT_EQ(std::find(host.begin(), host.end(), "recommendation"), host.end());
}

TEST(RegistryTest, FieldListsAndTexts) {
  const GrainTypeMeta& fact = registry::meta(GrainType::Fact);
  EXPECT_EQ(fact.plural, "facts");
  EXPECT_EQ(std::vector<std::string_view>(fact.required_fields.begin(), fact.required_fields.end()),
            (std::vector<std::string_view>{"subject", "relation", "object"}));
  // An empty list is a valid entry: this kind requires no field.
  EXPECT_TRUE(registry::meta(GrainType::State).required_fields.empty());
  EXPECT_EQ(registry::meta(GrainType::Consensus).plural, "consensuses");
  const GrainTypeMeta& consent = registry::meta(GrainType::Consent);
  EXPECT_EQ(consent.description,
            "A subject's recorded permission: granted or withdrawn, scoped by purpose, the GDPR "
            "trail");
  EXPECT_EQ(consent.toon_columns.size(), 4u);
  EXPECT_EQ(registry::meta(GrainType::Skill).queryable_fields.size(), 11u);
}

}  // namespace
}  // namespace kelno::core
