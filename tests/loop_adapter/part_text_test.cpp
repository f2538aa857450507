// A part's text read and rewritten for a few keys: the splice must give the
// bytes of writing the whole merged part, and any text not in the writer's
// form must be left to the whole read.
#include <gtest/gtest.h>

#include <random>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop_adapter/part_text.hpp"
#include "loop_adapter/state_parts.hpp"

namespace kelno::loop_adapter {
namespace {

// What the whole read and write give: the merged object's text, and whether
// the merge changed it.
std::pair<std::string, bool> whole_overlay(const core::Json& part, const core::Json& update) {
  core::Json merged = part;
  overlay_part(merged, update);
  return {core::write_sorted(merged), merged != part};
}

void expect_splice_is_whole_write(const core::Json& part, const core::Json& update) {
  const std::string text = core::write_sorted(part);
  auto scanned = PartText::scan(text);
  ASSERT_TRUE(scanned.has_value()) << text;
  for (const auto& [key, entry] : part.items()) EXPECT_EQ(scanned->entry(key), entry) << key;
  for (const auto& [key, _] : update.items()) {
    if (!part.contains(key)) {
      EXPECT_EQ(scanned->entry(key), core::Json()) << key;
    }
  }
  auto overlaid = scanned->overlay(update);
  ASSERT_TRUE(overlaid.has_value()) << text;
  const auto [expected, changed] = whole_overlay(part, update);
  EXPECT_EQ(overlaid->changed, changed) << text << " + " << update.dump();
  if (changed) {
    EXPECT_EQ(overlaid->text, expected) << text << " + " << update.dump();
  }
}

TEST(PartText, SpliceGivesTheWholeWrite) {
  const core::Json a = {{"creators", "engine:a"}, {"status_index", "pending"}};
  const core::Json applied = {{"applied", {{"applied_at_ms", 7}, {"created_hashes", {"x"}}, {"rollbackable", true}}},
                              {"status_index", "applied"}};
  struct Case {
    const char* what;
    core::Json part;
    core::Json update;
  };
  const Case cases[] = {
      {"empty part, new key", core::Json::object(), {{"k1", {{"cooldowns", 5}}}}},
      {"new key first", {{"m", a}}, {{"a", {{"status_index", "rejected"}}}}},
      {"new key between", {{"a", a}, {"z", a}}, {{"m", {{"status_index", "approved"}}}}},
      {"new key last", {{"a", a}}, {{"zz", {{"creators", "engine:b"}}}}},
      {"changed map", {{"a", a}, {"b", a}, {"c", a}}, {{"b", {{"status_index", "approved"}}}}},
      {"added map", {{"a", a}, {"b", a}}, {{"a", {{"audit_heads", "h"}}}}},
      {"nested value", {{"a", a}, {"b", applied}}, {{"b", {{"status_index", "rolled_back"}}}}},
      {"same values", {{"a", a}, {"b", a}}, {{"a", {{"creators", "engine:a"}}}}},
      {"several keys", {{"a", a}, {"c", a}, {"e", a}}, {{"b", a}, {"c", {{"status_index", "x"}}}, {"f", a}}},
      {"unicode and byte order", {{"Z", a}, {"a", a}, {"\xC3\xA9", a}}, {{"\xC3\xA8", a}, {"b", a}}},
      {"long strings with escapes",
       {{"0123456789abcdef0123", {{"creators", "engine:\"q\"\\ and a tab\t, then \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}},
        {"0123456789abcdef0124", a}},
       {{"0123456789abcdef0123", {{"status_index", "approved"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_splice_is_whole_write(c.part, c.update);
  }
}

// Parts as the loop fills them, with updates of present and absent keys.
TEST(PartText, SpliceGivesTheWholeWriteOnRandomParts) {
  std::mt19937 rng(63);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> keys = {"0a", "1f", "3c", "77", "9e", "a0", "b4", "cd", "e1", "ff", "k1", "k22"};
  const std::vector<core::Json> values = {"pending", "approved", "engine:b", 17, core::Json::object(),
                                          core::Json{{"created_hashes", {"h1", "h2"}}, {"rollbackable", false}}};
  const auto random_entries = [&](std::size_t n) {
    core::Json out = core::Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      out[keys[pick(keys.size())]][std::string(kKeyedMaps[pick(kKeyedMaps.size())])] = values[pick(values.size())];
    }
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    const core::Json part = random_entries(pick(10));
    const core::Json update = random_entries(1 + pick(3));
    expect_splice_is_whole_write(part, update);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PartText, TextsNotInTheWritersFormAreLeftToTheWholeRead) {
  const char* texts[] = {
      "",
      "{",
      "[]",
      "{ }",
      "{\"a\":{}} ",
      "{\"a\": {}}",
      "{\"a\" :{}}",
      "{\"a\":{},\"a\":{}}",     // a key twice
      "{\"b\":{},\"a\":{}}",     // not in byte order
      "{\"a\\u0062\":{}}",       // an escaped key
      "{\"a\":1}",               // an entry that is no object
      "{\"a\":{\"x\":[1}}",      // brackets out of order
      "{\"a\":{\"x\":\"1}}",     // a string that does not close
      "{\"a\":{}}{",
      "{\"a\":{},}",
      "{\"a\":{}",
      "{\"0123456789\x01\":{}}",                 // a control byte in a key
      "{\"a\":{\"creators\":\"0123456789\x1f\"}}",  // and in a value
  };
  for (const char* text : texts) EXPECT_FALSE(PartText::scan(text).has_value()) << text;

  // An entry that does not read on its own is not parsed here either.
  auto twice = PartText::scan("{\"a\":{\"status_index\":\"x\",\"status_index\":\"y\"},\"b\":{}}");
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->entry("a").has_value());
  EXPECT_EQ(twice->entry("b"), core::Json::object());
  EXPECT_FALSE(twice->overlay(core::Json{{"a", {{"creators", "c"}}}}).has_value());
  // Another key's entry is copied as stored, white space inside it kept.
  auto spaced = PartText::scan("{\"a\":{ \"creators\" : \"c\" },\"b\":{}}");
  ASSERT_TRUE(spaced.has_value());
  auto overlaid = spaced->overlay(core::Json{{"b", {{"status_index", "approved"}}}});
  ASSERT_TRUE(overlaid.has_value());
  EXPECT_EQ(overlaid->text, "{\"a\":{ \"creators\" : \"c\" },\"b\":{\"status_index\":\"approved\"}}");
}

TEST(PartText, MapsAreThoseAnyEntryNames) {
  auto part = PartText::scan(
      "{\"a\":{\"applied\":{\"cooldowns\":1,\"measured\":[{\"outcomes\":2}]},\"creators\":\"x\"},"
      "\"b\":{\"status_index\":\"p\",\"unknown\":\"cooldowns\"}}");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->maps(), keyed_map_bit("applied") | keyed_map_bit("creators") | keyed_map_bit("status_index"));
  EXPECT_EQ(PartText::scan("{}")->maps(), 0);
}

}  // namespace
}  // namespace kelno::loop_adapter
