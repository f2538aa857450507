/*
 * Most tests push JSON text through the reader and the writer of LoopPersisted in one go:
 * rewrite_persisted parses the text, decodes it with from_value, encodes it with to_value and
 * returns the sorted text, so one string comparison covers both directions. A refusal takes the
 * same path, since the helper returns the error's display in place of the stored text. The last
 * two tests leave that path: one reads analyzer configuration straight from text, the other
 * changes a state in memory through strike_cooldown.
 */
#include "loop/records/loop_persisted.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop_json.hpp"

namespace kelno::loop {
namespace {

// Ten keys are written even for an empty state. co_creators and cooldown_strikes are the two that
// appear only when they hold something, so they are absent here and a test that needs them must
// fill them.
constexpr std::string_view kFresh =
    R"({"applied":{},"audit_heads":{},"config":{},"cooldowns":{},"creators":{},"measured":{},"outcomes":{},)"
    R"("schema_version":1,"state":{},"status_index":{}})";

// The stored text of what a stored text reads as, or the error's display.
std::string rewrite_persisted(std::string_view text) {
  // The "parse: " prefix keeps a syntax error in a test's own text apart from a decode error,
  // which carries the LOP-E099 display.
  auto value = core::parse_json(text);
  if (!value) return "parse: " + value.error().to_string();
  auto state = LoopPersisted::from_value(*value);
  if (!state) return state.error().to_string();
  // Sorting the keys makes the result comparable as a plain string. The value() call throws if
  // encoding fails, which fails the test instead of returning a text.
  return core::write_sorted(state->to_value().value());
}

// Null, an empty object and an empty array each read as a default state, though every other scalar
// in DecodeErrors is refused.
TEST(LoopPersistedTest, FreshStates) {
  EXPECT_EQ(rewrite_persisted("null"), kFresh);
  EXPECT_EQ(rewrite_persisted("{}"), kFresh);
  EXPECT_EQ(rewrite_persisted("[]"), kFresh);
  EXPECT_EQ(core::write_sorted(LoopPersisted{}.to_value().value()), kFresh);
  EXPECT_EQ(LoopPersisted::from_value(Json()).value(), LoopPersisted{});
}

// The text mixes full members with unknown keys ("future", "extra", "other", "skip"), explicit
// nulls and a positional record, so the expected output shows which of them survive a rewrite.
TEST(LoopPersistedTest, ReadsAndWritesBackEveryMember) {
  const std::string text =
      R"({"schema_version":7,"future":{"x":1},)"
      R"("config":{"loop.a/1":{"enabled":null,"severity_floor":null,"extra":1},)"
      R"("loop.b/1":{"enabled":false,"params":{"z":1,"a":[2]},"severity_floor":"medium","namespaces":[]},)"
      R"("loop.c/1":{"namespaces":["team"]}},)"
      R"("state":{"last_run_ms":null,"watermark_ms":42,"other":true},)"
      R"("status_index":{"h1":"rolled_back","h2":"pending"},"audit_heads":{"h1":"a1"},"creators":{"h1":"engine:x"},)"
      R"("co_creators":{},"cooldowns":{"k":9},"cooldown_strikes":{},)"
      R"("applied":{"h1":{"applied_at_ms":5,"target_ref":"entity:e","rollbackable":true,"skip":0,)"
      R"("inverse_cal":null,"metric":{"metric":"m","baseline":1,"unit":"u","n":1,"window":"w","query":"q",)"
      R"("review_after_ms":2}},"h2":[6,"grain:g",false]},)"
      R"("measured":{"h1":[86400000,{"after_runs":2}]},)"
      R"("outcomes":{"h1":[{"rec_hash":"h1","metric":"m","baseline":1,"current":2,"verdict":"held","measured_at_ms":3}]}})";
  // Unknown keys and null options vanish, while defaults appear: loop.a/1 gains an empty params,
  // and each applied record an empty created_hashes. Float members come back as floats, so a
  // baseline of 1 is written 1.0. The three-element h2 record is enough because the members after
  // rollbackable have defaults.
  EXPECT_EQ(rewrite_persisted(text),
            R"({"applied":{"h1":{"applied_at_ms":5,"created_hashes":[],"metric":{"baseline":1.0,"metric":"m","n":1,)"
            R"("query":"q","review_after_ms":2,"unit":"u","window":"w"},"rollbackable":true,"target_ref":"entity:e"},)"
            R"("h2":{"applied_at_ms":6,"created_hashes":[],"rollbackable":false,"target_ref":"grain:g"}},)"
            R"("audit_heads":{"h1":"a1"},)"
            R"("config":{"loop.a/1":{"params":{}},)"
            R"("loop.b/1":{"enabled":false,"params":{"a":[2],"z":1},"severity_floor":"medium"},)"
            R"("loop.c/1":{"namespaces":["team"],"params":{}}},)"
            R"("cooldowns":{"k":9},"creators":{"h1":"engine:x"},"measured":{"h1":[86400000,{"after_runs":2}]},)"
            R"("outcomes":{"h1":[{"baseline":1.0,"current":2.0,"horizon_ms":0,"measured_at_ms":3,"metric":"m",)"
            R"("rec_hash":"h1","verdict":"held"}]},)"
            R"("schema_version":7,"state":{"watermark_ms":42},"status_index":{"h1":"rolled_back","h2":"pending"}})");
  // A written state reads back equal.
  auto state = LoopPersisted::from_value(core::parse_json(text).value()).value();
  // Both maps were empty in the text and would be left out of the output. One entry in each brings
  // them into the equality check and lets the two searches below find their keys.
  state.co_creators["h1"] = "ann";
  state.cooldown_strikes["k"] = 2;
  const auto written = state.to_value().value();
  EXPECT_EQ(LoopPersisted::from_value(written).value(), state);
  const auto stored = core::write_sorted(written);
  EXPECT_NE(stored.find(R"("co_creators":{"h1":"ann"})"), std::string::npos);
  EXPECT_NE(stored.find(R"("cooldown_strikes":{"k":2})"), std::string::npos);
}

// An apply begun and not finished is kept as running; a record without
// the key (every record written before it, every finished apply) is not.
TEST(LoopPersistedTest, ARunningApplyRecordReadsBackAndAFinishedOneWritesNoKey) {
  EXPECT_EQ(rewrite_persisted(R"({"applied":{"h1":{"applied_at_ms":5,"target_ref":"t","rollbackable":true,)"
                              R"("running":true},"h2":{"applied_at_ms":6,"target_ref":"t","rollbackable":true,)"
                              R"("running":false}}})"),
            R"({"applied":{"h1":{"applied_at_ms":5,"created_hashes":[],"rollbackable":true,"running":true,)"
            R"("target_ref":"t"},"h2":{"applied_at_ms":6,"created_hashes":[],"rollbackable":true,"target_ref":"t"}},)"
            R"("audit_heads":{},"config":{},"cooldowns":{},"creators":{},"measured":{},"outcomes":{},)"
            R"("schema_version":1,"state":{},"status_index":{}})");
}

TEST(LoopPersistedTest, PositionalForms) {
  // Twelve elements fill the members in declaration order, state being the third. The two
  // replacements can be chained although both offsets come from the untouched kFresh: the first
  // swaps 18 characters for 18, so the later "state" does not move.
  EXPECT_EQ(rewrite_persisted(R"([3,{},{"last_run_ms":1},{},{},{},{},{},{},{},{},{}])"),
            std::string(kFresh).replace(kFresh.find("\"schema_version\":1"), 18, "\"schema_version\":3")
                .replace(kFresh.find("\"state\":{}") , 10, "\"state\":{\"last_run_ms\":1}"));
  // Thirteen elements are one more than the state has members; the surplus is an error and is not
  // ignored.
  EXPECT_EQ(rewrite_persisted(R"([3,{},{},{},{},{},{},{},{},{},{},{},0])"),
            "LOP-E099 internal error: decode loop state: invalid length 13, expected fewer elements in array");
  // Nested records take positional forms too: state reads as last_run_ms then watermark_ms, and an
  // analyzer entry as enabled, params, severity_floor, namespaces.
  EXPECT_EQ(rewrite_persisted(R"({"state":[1,2],"config":{"a":[true,{"p":1},"high",["n"]]}})"),
            R"({"applied":{},"audit_heads":{},"config":{"a":{"enabled":true,"namespaces":["n"],"params":{"p":1},)"
            R"("severity_floor":"high"}},"cooldowns":{},"creators":{},"measured":{},"outcomes":{},"schema_version":1,)"
            R"("state":{"last_run_ms":1,"watermark_ms":2},"status_index":{}})");
}

TEST(LoopPersistedTest, TheKeptOpCursorReadsBackAndOneThatDoesNotReadIsDropped) {
  const std::string hash(64, 'a');
  const std::string kept = R"({"state":{"watermark_ms":2,"watermark_op":{"hash":")" + hash + R"(","op_seq":7}}})";
  auto state = LoopPersisted::from_value(core::parse_json(kept).value()).value();
  // The cursor is built with op_seq first and hash second, while the stored text has hash first
  // because its keys are sorted.
  EXPECT_EQ(state.state.watermark_op, (OpCursor{7, hash}));
  EXPECT_NE(rewrite_persisted(kept).find(R"("state":{"watermark_ms":2,"watermark_op":{"hash":")" + hash +
                                          R"(","op_seq":7}})"),
            std::string::npos);
  // Not a reason to refuse the state: the pass counts by time instead.
  for (std::string_view op : {R"("x")", R"({"op_seq":7})", R"({"op_seq":"7","hash":"h"})", "null", "[7]"}) {
    // Each bad cursor sits beside a good watermark_ms, so the check can tell dropping the cursor
    // from dropping the whole state: the 2 must survive with the cursor empty.
    const std::string text = R"({"state":{"watermark_ms":2,"watermark_op":)" + std::string(op) + "}}";
    auto read = LoopPersisted::from_value(core::parse_json(text).value());
    ASSERT_TRUE(read.has_value()) << op;
    EXPECT_EQ(read->state, (LoopState{std::nullopt, 2, std::nullopt})) << op;
  }
}

TEST(LoopPersistedTest, DecodeErrors) {
  const std::string prefix = "LOP-E099 internal error: decode loop state: ";
  const std::string known = R"(, expected one of `pending`, `approved`, `rejected`, `applied`, `rolled_back`, )"
                            R"(`expired`, `withdrawn`)";
  // The error is an owning string because some rows are joined with the shared list of variants;
  // the text can stay a view since each row is a literal.
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Null is refused for a nested struct or map although a null document is a fresh state. Variant
  // names are case-sensitive, so "Pending" fails. 4294967296 is 2^32, the first value past a u32.
  // An applied record of two elements stops at rollbackable, which has no default.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct LoopPersisted"},
      {R"("state")", "invalid type: string \"state\", expected struct LoopPersisted"},
      {R"({"state":null})", "invalid type: null, expected struct LoopState"},
      {R"({"config":null})", "invalid type: null, expected a map"},
      {R"({"applied":{"h":null}})", "invalid type: null, expected struct AppliedRecord"},
      {R"({"applied":{"h":{"applied_at_ms":1,"target_ref":"t"}}})", "missing field `rollbackable`"},
      {R"({"applied":{"h":[1,"t"]}})", "invalid length 2, expected struct AppliedRecord with 8 elements"},
      {R"({"status_index":{"h":"done"}})", "unknown variant `done`" + known},
      {R"({"status_index":{"h":"Pending"}})", "unknown variant `Pending`" + known},
      {R"({"cooldown_strikes":{"k":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cooldown_strikes":{"k":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"config":{"a":{"severity_floor":"urgent"}}})",
       "unknown variant `urgent`, expected one of `info`, `low`, `medium`, `high`"},
      {R"({"measured":{"h":[-1]}})", "checkpoint: a bare number is non-negative milliseconds"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_persisted(c.text), prefix + c.error) << c.text;
}

TEST(LoopPersistedTest, AnalyzerConfigMapFromText) {
  auto map = analyzer_config_map_from_text(R"({"loop.a/1":{"enabled":true},"loop.b/1":{}})");
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  EXPECT_EQ(map->at("loop.a/1").enabled, true);
  // Members follow declaration order here, not the alphabet; only the keys inside params come out
  // sorted, as the full entry below shows with severity_floor ahead of namespaces.
  EXPECT_EQ(core::write_ordered(map->at("loop.a/1").to_ordered_json()), R"({"enabled":true,"params":{}})");
  AnalyzerConfig full{false, core::parse_json(R"({"z":1,"a":2})").value(), Severity::Low, {"n"}};
  EXPECT_EQ(core::write_ordered(full.to_ordered_json()),
            R"({"enabled":false,"params":{"a":2,"z":1},"severity_floor":"low","namespaces":["n"]})");

  // A repeated key is an error, not a case of the last one winning. Column 7 of the second line is
  // the outer closing brace, so the reported position lies after the repeated value and not at its
  // key.
  auto repeated = analyzer_config_map_from_text("{\"a\":{},\n\"a\":{}}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().to_string(), "duplicate field `a` at line 2 column 7");
  auto inner = analyzer_config_map_from_text(R"({"a":{"enabled":true,"enabled":false}})");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "duplicate field `enabled`");
  // Text left over after a complete object is refused.
  EXPECT_FALSE(analyzer_config_map_from_text("{} x").has_value());
}

TEST(LoopPersistedTest, CooldownStrikes) {
  constexpr std::int64_t kDay = 86400000;
  LoopPersisted state;
  const std::int64_t now = 1000;
  // The wait doubles from 7 days with each strike: 7, 14, 28, 56. The fifth would be 112 and is
  // cut to 90, where it stays.
  const std::int64_t expected_days[] = {7, 14, 28, 56, 90, 90};
  for (std::size_t i = 0; i < std::size(expected_days); ++i) {
    // One call returns the deadline, stores it in cooldowns and raises the strike count; the three
    // checks keep these in step.
    EXPECT_EQ(strike_cooldown(state, "k", now), now + expected_days[i] * kDay) << "strike " << i + 1;
    EXPECT_EQ(state.cooldowns.at("k"), now + expected_days[i] * kDay);
    EXPECT_EQ(state.cooldown_strikes.at("k"), i + 1);
  }
  // At the top of the u32 range the count must stay put. Wrapping to 0 would lose the record of
  // past strikes.
  state.cooldown_strikes["k"] = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(strike_cooldown(state, "k", now), now + 90 * kDay);
  EXPECT_EQ(state.cooldown_strikes.at("k"), std::numeric_limits<std::uint32_t>::max());
  // A clock near the end of time saturates instead of wrapping.
  EXPECT_EQ(strike_cooldown(state, "late", std::numeric_limits<std::int64_t>::max() - 5),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace kelno::loop
