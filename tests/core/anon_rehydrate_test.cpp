/*
 * Checks the way back from placeholder tokens to original values, and the template helpers that
 * recognise tokens. A mapping from token to value drives the replacement, while the template
 * decides which leftover text looks like a token and is reported as unmatched. Both are needed:
 * without the template, a token missing from the mapping would go unnoticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/anon/rehydrate.hpp"
#include "core/anon/token_template.hpp"

namespace kelno::core::anon {
namespace {

constexpr std::string_view kTemplate = "[{CATEGORY}_{ID}]";

// A failure is recorded but does not stop the test; the caller then compares against an empty
// outcome.
RehydrateOutcome rehydrate(std::string_view text, const TokenMapping& mapping) {
  auto out = rehydrate_with_template(text, mapping, kTemplate);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : RehydrateOutcome{};
}

// Stray tokens are reported once however often they occur, and near misses such as lower case or
// an inner space are not reported at all. The last row shows that the text is composed even when
// nothing is replaced, and that an identifier may hold letters.
TEST(AnonRehydrateTest, ExactTokensAreReplacedAndStrangersReported) {
  const TokenMapping mapping = {{"[EMAIL_1]", "a@x.io"}, {"[EMAIL_12]", "b@x.io"}, {"[PERSON_1]", "[EMAIL_1]"}};
  struct Case {
    std::string_view text;
    std::string_view expected;
    std::size_t replaced;
    std::vector<std::string> unmatched;
  } cases[] = {
      {"[EMAIL_1] [EMAIL_1][EMAIL_1]", "a@x.io a@x.ioa@x.io", 3, {}},
      {"to [EMAIL_12].", "to b@x.io.", 1, {}},
      {"[EMAIL_9] and [EMAIL_9] again", "[EMAIL_9] and [EMAIL_9] again", 0, {"[EMAIL_9]"}},
      {"[email_1] EMAIL_1] [EMAIL_1 ]", "[email_1] EMAIL_1] [EMAIL_1 ]", 0, {}},
      // A value that itself holds a token is not expanded again.
      {"hi [PERSON_1]", "hi [EMAIL_1]", 1, {}},
      {"Jose\xCC\x81 [CARD_X1]", "Jos\xC3\xA9 [CARD_X1]", 0, {"[CARD_X1]"}},
  };
  for (const Case& c : cases) {
    const RehydrateOutcome out = rehydrate(c.text, mapping);
    EXPECT_EQ(out.text, c.expected) << c.text;
    EXPECT_EQ(out.replaced, c.replaced) << c.text;
    EXPECT_EQ(out.unmatched, c.unmatched) << c.text;
  }
}

// Unmatched tokens come back sorted and without repeats, not in text order.
TEST(AnonRehydrateTest, EmptyMappingListsEveryTokenShape) {
  const RehydrateOutcome out = rehydrate("[B_2] [A_1] [B_2]", {});
  EXPECT_EQ(out.text, "[B_2] [A_1] [B_2]");
  EXPECT_EQ(out.replaced, 0U);
  EXPECT_EQ(out.unmatched, (std::vector<std::string>{"[A_1]", "[B_2]"}));
}

// An empty key would match at every position of a text, so the mapping is refused even though x
// holds no token.
TEST(AnonRehydrateTest, EmptyTokenIsRefused) {
  auto out = rehydrate_with_template("x", {{"", "v"}}, kTemplate);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "VAL-E001: validation error: invalid anonymization mapping: empty placeholder key");
}

TEST(AnonRehydrateTest, MappingJson) {
  auto mapping = mapping_from_json(R"( {"[A_1]":"x","[A_1]":"y","[B_2]":"z"} )");
  ASSERT_TRUE(mapping) << mapping.error().to_string();
  EXPECT_EQ(*mapping, (TokenMapping{{"[A_1]", "y"}, {"[B_2]", "z"}}));
  for (std::string_view bad : {R"({"[A_1]":1})", R"({"[A_1]":"x"} x)", R"(["x"])", R"({"a":)"}) {
    auto m = mapping_from_json(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().to_string().starts_with("VAL-E001: validation error: invalid anonymization mapping: "))
        << m.error().to_string();
    EXPECT_NE(m.error().to_string().find(" at line 1 column "), std::string::npos) << m.error().to_string();
  }
}

TEST(AnonRehydrateTest, TemplateHelpers) {
  EXPECT_EQ(parse_token_parts(kTemplate, "[CREDIT_CARD_12]"),
            (std::pair<std::string, std::string>{"CREDIT_CARD", "12"}));
  // The parts come back in template order, so here the identifier is first.
  EXPECT_EQ(parse_token_parts("{ID}.{CATEGORY}", "ab12.EMAIL"), (std::pair<std::string, std::string>{"ab12", "EMAIL"}));
  // The whole text must match: no other case, nothing in front.
  EXPECT_FALSE(parse_token_parts(kTemplate, "[email_1]"));
  EXPECT_FALSE(parse_token_parts(kTemplate, "x[EMAIL_1]"));
  // Template characters that are regex syntax match only themselves.
  EXPECT_EQ(template_shaped_tokens("a(EMAIL|1)+ (EMAILx1)+", "({CATEGORY}|{ID})+"),
            (std::set<std::string>{"(EMAIL|1)+"}));
  EXPECT_EQ(template_shaped_tokens("{X_1} «X_2»", "«{CATEGORY}_{ID}»"), (std::set<std::string>{"«X_2»"}));
}

}  // namespace
}  // namespace kelno::core::anon
