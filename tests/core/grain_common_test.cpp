/*
 * Covers the rules for run ids and the builder methods that grains share, using Fact as the sample
 * grain. Run ids go through validate_run_id and are compared by error text; the builder tests read
 * the results back through common().
 */
#include <gtest/gtest.h>

#include "core/grain/fact.hpp"
#include "core/grain/grain_common.hpp"

namespace kelno::core {
namespace {

TEST(GrainRunIdTest, Rules) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // The limit counts bytes, not characters: 43 euro signs of 3 bytes make 129. A blank id is
  // reported as empty even when it holds a tab, so that check comes before the one for control
  // characters. Literals are split before "b" because it would otherwise be read as part of the
  // hex escape.
  const std::vector<Case> cases = {
      {"run-1", ""},
      {" leading", ""},
      {std::string(128, 'a'), ""},
      {"a\xC2\xA0" "b", ""},  // U+00A0 is white space but not a control character
      {"", "VAL-E001: validation error: run_id must be non-empty"},
      {" \t  ", "VAL-E001: validation error: run_id must be non-empty"},
      {"\xE2\x80\x83", "VAL-E001: validation error: run_id must be non-empty"},  // em space
      {std::string(129, 'a'), "VAL-E001: validation error: run_id exceeds 128 bytes (129 bytes)"},
      {[] {
         std::string s;
         for (int i = 0; i < 43; ++i) s += "\xE2\x82\xAC";  // 43 characters, 129 bytes
         return s;
       }(),
       "VAL-E001: validation error: run_id exceeds 128 bytes (129 bytes)"},
      {"a\nb", "VAL-E001: validation error: run_id contains control characters"},
      {std::string("a\0b", 3), "VAL-E001: validation error: run_id contains control characters"},
      {"a\xC2\x85" "b", "VAL-E001: validation error: run_id contains control characters"},
      {"a\x7f", "VAL-E001: validation error: run_id contains control characters"},
  };
  for (const Case& c : cases) {
    const auto r = validate_run_id(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.id;
    } else {
      // Must stop the test here, since error() is read next and exists only on failure.
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(GrainBuilderTest, NewGrainHasDefaults) {
  const Fact f("s", "r", "o");
  EXPECT_EQ(f.common().confidence, 1.0);
  EXPECT_EQ(f.common(), GrainCommon{});
  EXPECT_EQ(f.grain_type(), GrainType::Fact);
}

// A repeated call replaces the earlier value instead of adding to it, so the second tags call
// leaves none of x or y. The list is kept as given, with its duplicate z.
TEST(GrainBuilderTest, BuildersChainAndReplace) {
  const Fact f = Fact("a", "b", "c")
                     .namespace_("one")
                     .namespace_("two")
                     .tags({"x", "y", "x"})
                     .tags({"z", "z"})
                     .user_id("")
                     .source_type("inferred")
                     .extra_field("k", 1)
                     .extra_field("k", 2);
  EXPECT_EQ(f.common().namespace_, "two");
  EXPECT_EQ(f.common().structural_tags, (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(f.common().user_id, "");  // present, empty
  EXPECT_EQ(f.common().source_type, "inferred");
  EXPECT_EQ(f.common().extra_fields.at("k"), 2);
  EXPECT_EQ(f.subject, "a");
}

// On a named grain a builder returns a changed copy. Passing an empty list clears the tags in that
// copy.
TEST(GrainBuilderTest, BuilderOnLvalueLeavesOriginal) {
  const Fact base("a", "b", "c");
  const Fact tagged = base.tags({"t"});
  EXPECT_TRUE(base.common().structural_tags.empty());
  EXPECT_EQ(tagged.common().structural_tags.size(), 1u);
  const Fact untagged = tagged.tags({});
  EXPECT_TRUE(untagged.common().structural_tags.empty());
}

}  // namespace
}  // namespace kelno::core
