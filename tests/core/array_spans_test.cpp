// Cutting a JSON array's text into its elements' texts, to read them apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/array_spans.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::core {
namespace {

using Spans = std::optional<std::vector<std::string>>;

Spans spans_of(std::string_view text) {
  auto got = array_element_spans(text);
  if (!got) return std::nullopt;
  return std::vector<std::string>(got->begin(), got->end());
}

std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(ArrayElementSpans, CutsAtTheArraysOwnCommasOnly) {
  struct Case {
    std::string text;
    Spans spans;
  };
  const Case cases[] = {
      {"[1,2,3]", std::vector<std::string>{"1", "2", "3"}},
      // White space stays with its element; brackets, braces and commas
      // inside strings and nested values are not cuts.
      {" [ {\"a\":[1,2]} , \"x,]}\" ,\n3 ] \n", std::vector<std::string>{" {\"a\":[1,2]} ", " \"x,]}\" ", "\n3 "}},
      // An escaped quote or backslash does not end a string.
      {R"(["a\"b,c","d\\",{"e":"\\\"]"}])", std::vector<std::string>{R"("a\"b,c")", R"("d\\")", R"({"e":"\\\"]"})"}},
      // A slice that reads as no value is the reader's to refuse.
      {"[1,]", std::vector<std::string>{"1", ""}},
      {"[" + nested(125) + "]", std::vector<std::string>{nested(125)}},
      // No array, an empty one, or one whose whole read could differ.
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"[]", std::nullopt},
      {"[ \n]", std::nullopt},
      {"[1,2", std::nullopt},
      {"[\"abc]", std::nullopt},
      {"[\"abc\\", std::nullopt},
      {"[1]]", std::nullopt},
      {"[1] x", std::nullopt},
      {"[1}", std::nullopt},
      {"[" + nested(126) + "]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_of(c.text), c.spans) << c.text.substr(0, 40);
}

// The deepest element that is cut apart still reads within the reader's
// limit with the array around it; one level deeper is left to the whole
// read, which refuses it.
TEST(ArrayElementSpans, LeavesNestingNearTheDepthLimitToTheWholeRead) {
  const std::string deepest_cut = "[" + nested(JsonCursor::kDepthLimit - 3) + "]";
  ASSERT_TRUE(array_element_spans(deepest_cut));
  EXPECT_TRUE(parse_json(deepest_cut));
  const std::string refused = "[" + nested(JsonCursor::kDepthLimit - 1) + "]";
  EXPECT_FALSE(array_element_spans(refused));
  EXPECT_FALSE(parse_json(refused));
}

}  // namespace
}  // namespace kelno::core
