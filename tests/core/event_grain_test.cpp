/*
 * Checks the JSON readers for event content blocks and token usage, then how an event's blocks
 * affect its serialized hash. Both readers accept an object or a positional array and report the
 * first problem as text. The last test works on Event objects directly, through serialize_grain.
 */
#include "core/grain/event.hpp"

#include <gtest/gtest.h>

#include "core/record/grain_writer.hpp"

namespace kelno::core {
namespace {

std::string blocks_error(const char* text) {
  auto r = content_blocks_from_json(nlohmann::json::parse(text));
  return r ? "ok" : r.error();
}

// In the array form the tag comes first and is not counted, so ["text"] has length 0 and
// ["tool_use","1","n"] has length 2. The error flag of a tool_result may be left off. A null
// `input` counts as given, while a missing one is an error. Unknown keys are ignored.
TEST(EventBlocks, ReaderTable) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"([{"type":"text","text":"hi","extra":1}])", "ok"},
      {R"([{"type":"tool_use","id":"1","name":"n","input":null}])", "ok"},
      {R"([["tool_result","u","c"]])", "ok"},
      {R"([["tool_result","u","c",true]])", "ok"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {R"([{"text":"hi"}])", "missing field `type`"},
      {R"([{"type":"image"}])", "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`"},
      {R"([{"type":1}])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"type":"tool_use","id":"1"}])", "missing field `name`"},
      {R"([{"type":"tool_use","id":"1","name":"n"}])", "missing field `input`"},
      {R"([{"type":"tool_result","tool_use_id":"u","content":[]}])", "invalid type: sequence, expected a string"},
      {R"([{"type":"text","text":"a"},{"type":"text"}])", "missing field `text`"},
      {R"([["text"]])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"([["tool_use","1","n"]])", "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_error(c.json), c.expected) << c.json;
}

TEST(EventTokenUsage, CountsAreUnsigned32) {
  auto read = [](const char* text) {
    auto r = token_usage_from_json(nlohmann::json::parse(text));
    return r ? "ok" : r.error();
  };
  // A null optional count reads as absent rather than as zero.
  auto ok = token_usage_from_json(nlohmann::json::parse(R"({"input_tokens":10,"output_tokens":2,"cache_read_tokens":null})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->cache_read_tokens, std::nullopt);
  EXPECT_EQ(read("null"), "invalid type: null, expected struct TokenUsage");
  EXPECT_EQ(read(R"({"input_tokens":1})"), "missing field `output_tokens`");
  EXPECT_EQ(read(R"({"output_tokens":1})"), "missing field `input_tokens`");
  // 4294967296 is 2^32, one more than 32 bits can hold. A float is refused on the next line even
  // though 1.0 is a whole number.
  EXPECT_EQ(read(R"({"input_tokens":4294967296,"output_tokens":1})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read(R"({"input_tokens":1.0,"output_tokens":1})"), "invalid type: floating point `1.0`, expected u32");
  // The positional form needs exactly four elements, including the optional counts.
  EXPECT_EQ(read("[1]"), "invalid length 1, expected struct TokenUsage with 4 elements");
  EXPECT_EQ(read("[1,2,3,4,5]"), "invalid length 5, expected fewer elements in array");
}

TEST(EventGrain, EmptyBlockListChangesTheAddress) {
  Event a("hello");
  // Set before the copy, so both events carry the same time and the empty list is the only
  // difference behind the two hashes.
  a.common().created_at = 1;
  Event b = a;
  b.content_blocks = std::vector<ContentBlock>{};
  EXPECT_NE(serialize_grain(a)->hash, serialize_grain(b)->hash);
  EXPECT_EQ(parse_role("tool"), Role::Tool);
  // Role names match by exact case.
  EXPECT_EQ(parse_role("User"), std::nullopt);
}

}  // namespace
}  // namespace kelno::core
