/*
 * Pins down how tool, trigger and workflow grains are written, checked and read back. The first
 * tests fix exact outputs: serialized bytes and hash, enum spellings, incoherence messages and the
 * results of prefix parsing. The last test sends whole grains through round_trip, which serializes
 * a grain and decodes the blob, and then through the typed readers to_tool, to_workflow and
 * to_trigger. Each test builds its own grains, so the tests can run in any order.
 */
#include "core/grain/tool.hpp"

#include <gtest/gtest.h>

#include "core/grain/trigger.hpp"
#include "core/grain/workflow.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"

namespace kelno::core {
namespace {

// Writes bytes as upper-case pairs parted by one blank, the layout of the expected dump below. The
// blank goes in before a byte once there is output, so none leads or trails: {0x01, 0xA4} gives
// "01 A4".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    // The high four bits come first: 0xA4 gives index 10, 'A', and then index 4, '4'.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Holds the encoding to constants instead of reading it back, so a change in key order, number
// width or the set of fields fails here even when writer and reader still agree with each other.
TEST(ToolGrain, DefinitionRecordAndAddress) {
  Tool t("x");
  t.kind = ToolKind::Definition;
  t.common().created_at = 1000;
  auto record = serialize_grain(t);
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(hex_of(record->bytes),
            "01 00 05 00 00 00 00 00 01 85 A4 61 6B 6E 64 AA 64 65 66 69 6E 69 74 69 6F 6E A1 63 "
            "CB 3F F0 00 00 00 00 00 00 A2 63 61 CD 03 E8 A1 74 A4 74 6F 6F 6C A2 74 6E A1 78");
  EXPECT_EQ(record->hash.to_hex(), "9b299cee65e43ec566fbe6ba66470d08978fe58b90b5045a3223ff8edce16290");
  // An execution record writes no "kind": one pair fewer.
  t.kind = ToolKind::Execution;
  // Index 9 is the byte shown as 85 in the dump above, so losing one pair takes it to 84.
  EXPECT_EQ(serialize_grain(t)->bytes[9], 0x84);
}

// Parsing neither folds case nor trims: a capital letter or a leading blank gives nullopt, as an
// unknown word does.
TEST(ToolGrain, EnumerationsAreExactSpellings) {
  EXPECT_EQ(parse_tool_kind("definition"), ToolKind::Definition);
  EXPECT_EQ(parse_tool_kind("Definition"), std::nullopt);
  EXPECT_EQ(parse_executor_kind(" host"), std::nullopt);
  EXPECT_EQ(parse_failure_cause("context_overflow"), FailureCause::ContextOverflow);
  EXPECT_EQ(parse_execution_status("done"), std::nullopt);
  EXPECT_EQ(as_str(ActorExecutionEnvironment::ClientSideUnattested), "client_side_unattested");
}

// Each row changes a trigger that already names workflow "w" and gives the one message expected,
// or nullopt for a coherent trigger. The rules look at presence more than meaning: "not a cron"
// passes as a cron expression and at_ms of 0 counts as given, while a blank workflow or connector
// counts as missing.
TEST(TriggerGrain, IncoherenceRules) {
  struct Case {
    TriggerKind kind;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*setup)(Trigger&);
    std::optional<std::string> expected;
  } cases[] = {
      {TriggerKind::Interval, [](Trigger& t) { t.workflow = "  "; t.interval_secs = 5; },
       "a trigger must name the workflow it starts"},
      {TriggerKind::Polling, [](Trigger& t) { t.interval_secs = 0; }, "a polling trigger needs a non-zero interval_secs"},
      {TriggerKind::Polling, [](Trigger& t) { t.interval_secs = 60; t.connector = "  "; },
       "a polling trigger needs a connector name"},
      {TriggerKind::Polling, [](Trigger& t) { t.interval_secs = 60; t.connector = "c"; }, std::nullopt},
      {TriggerKind::Schedule, [](Trigger& t) { t.cron = ""; }, "a schedule trigger needs a cron expression"},
      {TriggerKind::Schedule, [](Trigger& t) { t.cron = "not a cron"; }, std::nullopt},
      {TriggerKind::Once, [](Trigger& t) { t.at_ms = 0; }, std::nullopt},
      {TriggerKind::Once, [](Trigger&) {}, "a once trigger needs at_ms"},
      {TriggerKind::Memory, [](Trigger& t) { t.predicate = nullptr; }, std::nullopt},
      {TriggerKind::Composite, [](Trigger& t) { t.members = {{"a", "x"}}; t.predicate = 1; },
       "a composite trigger needs at least two members"},
      {TriggerKind::Composite, [](Trigger& t) { t.members = {{"a", "x"}, {"b", "y"}}; },
       "a composite trigger needs a predicate over its members"},
      {TriggerKind::Manual, [](Trigger&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh trigger for each row keeps one row's settings out of the next.
    Trigger t(c.kind, "w");
    c.setup(t);
    EXPECT_EQ(t.incoherence(), c.expected) << as_str(c.kind);
  }
}

// Outer blanks are trimmed and the prefixes match in either case, but each is taken off at most
// once, so a second "sha256:" stays. When nothing would be left after the prefixes, the input
// comes back whole.
TEST(TriggerGrain, StripGrainScheme) {
  EXPECT_EQ(strip_grain_scheme(" Grain:SHA256:ab12 "), "ab12");
  EXPECT_EQ(strip_grain_scheme("sha256:ab12"), "ab12");
  EXPECT_EQ(strip_grain_scheme("sha256:"), "sha256:");
  EXPECT_EQ(strip_grain_scheme("grain:sha256:"), "grain:sha256:");
  EXPECT_EQ(strip_grain_scheme("grain:sha256:sha256:ab"), "sha256:ab");
}

// Unlike the scheme prefixes above, this prefix is matched with its case, and a node name must
// follow the last colon.
TEST(WorkflowGrain, StepActionNode) {
  EXPECT_EQ(step_action_node("mg:step_action:fetch"), "fetch");
  EXPECT_EQ(step_action_node("mg:step_action:"), std::nullopt);
  EXPECT_EQ(step_action_node("MG:step_action:fetch"), std::nullopt);
  EXPECT_EQ(step_action_node("mg:step_action"), std::nullopt);
}

template <class G>
DeserializedGrain round_trip(const G& grain) {
  // EXPECT is used throughout because the ASSERT macros return without a value, which a function
  // returning a grain cannot do.
  auto record = serialize_grain(grain);
  EXPECT_TRUE(record.has_value());
  auto decoded = deserialize_blob(record->view());
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().to_string());
  return *decoded;
}

TEST(TypedReads, RoundTripsAndWrongKinds) {
  Tool tool("search");
  tool.kind = ToolKind::Definition;
  tool.content = "ok";
  tool.executor_kind = ExecutorKind::Host;
  tool.annotations = ToolAnnotations{true, false, false};
  // An empty list must come back as an empty list, not as an absent field.
  tool.examples = std::vector<nlohmann::json>{};
  // The 29 bytes not listed are zero, and the comparison below covers all 32.
  tool.transient_definition_hash = std::array<std::uint8_t, 32>{1, 2, 3};
  tool.common().created_at = 5;
  Tool back = *to_tool(round_trip(tool));
  EXPECT_EQ(back.kind, ToolKind::Definition);
  EXPECT_EQ(back.content, "ok");
  EXPECT_EQ(back.executor_kind, std::nullopt);  // host is not written
  EXPECT_EQ(back.annotations, tool.annotations);
  EXPECT_EQ(back.examples, std::vector<nlohmann::json>{});
  EXPECT_EQ(back.transient_definition_hash, tool.transient_definition_hash);

  Workflow wf = Workflow({"a", "b"}).bind("a", "t").retry("b", 0);
  wf.edges.push_back({"a", "b", "x > 1", 3});
  Workflow wf_back = *to_workflow(round_trip(wf));
  EXPECT_EQ(wf_back.nodes, wf.nodes);
  EXPECT_EQ(wf_back.edges, wf.edges);
  EXPECT_EQ(wf_back.bindings, wf.bindings);
  EXPECT_EQ(wf_back.retries, wf.retries);

  Trigger trig(TriggerKind::Composite, "w");
  trig.members = {{"a", "x"}, {"b", "y"}};
  trig.predicate = nlohmann::json{{"kind", "and"}};
  trig.concurrency = TriggerConcurrency::Allow;
  trig.catchup = TriggerCatchup::All;
  trig.config = nlohmann::json{{"int:timezone", "UTC"}};
  // A negative window is carried through unchanged; reading does not clamp or refuse it.
  trig.window_ms = -5;
  Trigger trig_back = *to_trigger(round_trip(trig));
  EXPECT_EQ(trig_back.kind, TriggerKind::Composite);
  EXPECT_EQ(trig_back.members, trig.members);
  EXPECT_EQ(trig_back.predicate, trig.predicate);
  EXPECT_EQ(trig_back.concurrency, TriggerConcurrency::Allow);
  EXPECT_EQ(trig_back.catchup, TriggerCatchup::All);
  EXPECT_EQ(trig_back.config, trig.config);
  EXPECT_EQ(trig_back.window_ms, -5);

  // These blobs decode without error, so it is the typed reader that refuses a grain of another
  // type. The full message is compared, code and wording included.
  EXPECT_EQ(to_workflow(round_trip(trig)).error().to_string(), "VAL-E001: validation error: not a Workflow grain");
  EXPECT_EQ(to_tool(round_trip(wf)).error().to_string(), "VAL-E001: validation error: not an Tool grain");
  EXPECT_EQ(to_trigger(round_trip(tool)).error().to_string(), "VAL-E001: validation error: not a Trigger grain");
}

}  // namespace
}  // namespace kelno::core
