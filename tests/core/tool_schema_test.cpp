/*
 * Checks how a tool definition is turned into the JSON that each provider expects. The tests build
 * a Tool with definition(), render it through render_json or a provider's own function, and
 * compare either single fields or the whole text from write_sorted. Beyond layout they cover name
 * normalization, the choice of strict mode, the source of the description, optional fields and the
 * order in which failures are reported.
 */
#include "core/format/tool_schema/tool_schema.hpp"

#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::core::tool_schema {
namespace {

// The text must be valid JSON, since the parse result is dereferenced at once.
Json schema_json(std::string_view text) { return *parse_json(text); }

// Gives a tool that renders as it stands: kind, description and schema are all set. Tests then
// change or clear just the field they are about.
Tool definition(std::string name, std::string_view schema) {
  Tool t(std::move(name));
  t.kind = ToolKind::Definition;
  t.tool_description = "d";
  t.input_schema = schema_json(schema);
  return t;
}

// A dash stays and an empty name stays empty; no other clean-up is done.
TEST(ToolSchema, NormalizeReplacesOnlyDots) {
  EXPECT_EQ(normalize_tool_name("fs.read.file"), "fs_read_file");
  EXPECT_EQ(normalize_tool_name("plain-name"), "plain-name");
  EXPECT_EQ(normalize_tool_name(""), "");
}

// The tool leaves strict unset, so it is worked out from the schema: "q" is the sole property and
// is required, which gives strict true and adds additionalProperties false. Sorted keys keep the
// expected text free of insertion order.
TEST(ToolSchema, OpenAiChatStrictClosesQualifyingSchema) {
  const Tool t = definition("a.b", R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  auto out = render_json(t, ToolProvider::OpenAiChat);
  ASSERT_TRUE(out);
  EXPECT_EQ(write_sorted(*out),
            R"({"function":{"description":"d","name":"a_b","parameters":{"additionalProperties":false,)"
            R"("properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"strict":true},"type":"function"})");
}

struct StrictCase {
  const char* schema;
  bool strict;
  const char* parameters;  // expected parameters
};

// Strict holds when every object in the schema lists all its properties as required. The decision
// covers the whole tree before anything is closed: in the nested row "b" is not required, so the
// outer object, which would qualify by itself, stays open too.
TEST(ToolSchema, StrictRuleTable) {
  const StrictCase cases[] = {
      // empty required: not strict, nothing closed
      {R"({"type":"object","properties":{"q":{"type":"string"}},"required":[]})", false,
       R"({"properties":{"q":{"type":"string"}},"required":[],"type":"object"})"},
      // a nested object leaves one of its properties out: nothing is closed anywhere
      {R"({"type":"object","properties":{"n":{"type":"object","properties":{"a":{},"b":{}},"required":["a"]}},"required":["n"]})",
       false,
       R"({"properties":{"n":{"properties":{"a":{},"b":{}},"required":["a"],"type":"object"}},"required":["n"],"type":"object"})"},
      // no properties: qualifies and is closed; true is replaced by false
      {R"({"type":"object","additionalProperties":true})", true, R"({"additionalProperties":false,"type":"object"})"},
      // an array of types naming object does not count as an object
      {R"({"type":["object","null"],"properties":{"x":{}}})", true, R"({"properties":{"x":{}},"type":["object","null"]})"},
      // non-object schemas pass unchanged and qualify
      {"true", true, "true"},
      {"null", true, "null"},
  };
  for (const auto& c : cases) {
    // The null row also shows that a JSON null counts as a schema that was given, not as a missing
    // one.
    auto out = render_json(definition("t", c.schema), ToolProvider::OpenAiResponses);
    ASSERT_TRUE(out) << c.schema;
    // In this provider's form strict and parameters sit at the top level, not under "function" as
    // in the chat form.
    EXPECT_EQ((*out)["strict"], c.strict) << c.schema;
    EXPECT_EQ(write_sorted((*out)["parameters"]), c.parameters) << c.schema;
    EXPECT_EQ((*out)["type"], "function");
  }
}

// This schema would qualify by the rule above, so the tool's own false must win, and it must also
// keep the schema from being closed.
TEST(ToolSchema, ExplicitStrictFalseKeepsSchema) {
  Tool t = definition("t", R"({"type":"object","properties":{"q":{}},"required":["q"]})");
  t.strict = false;
  auto out = openai::render_tools(t);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["function"]["strict"], false);
  EXPECT_FALSE((*out)["function"]["parameters"].contains("additionalProperties"));
}

// What counts is whether tool_description is set, not whether it has text: an empty one still
// hides content "c". Content is used once it is reset, and with neither set the description is
// written as an empty string.
TEST(ToolSchema, DescriptionPrecedence) {
  Tool t = definition("t", "{}");
  t.tool_description = "";
  t.content = "c";
  EXPECT_EQ((*gemini::render(t))["description"], "");
  t.tool_description.reset();
  EXPECT_EQ((*gemini::render(t))["description"], "c");
  t.content.reset();
  EXPECT_EQ((*gemini::render(t))["description"], "");
}

TEST(ToolSchema, AnthropicExamplesAndMcpExtras) {
  Tool t = definition("t", R"({"type":"object"})");
  EXPECT_EQ(write_sorted(*anthropic::render(t)), R"({"description":"d","input_schema":{"type":"object"},"name":"t"})");
  // Unset examples leave the key out, as the line above shows, while an empty list is written as
  // an empty array.
  t.examples = std::vector<Json>{};
  EXPECT_EQ((*anthropic::render(t))["input_examples"], Json::array());

  // The examples set above are still there, yet this form has no key for them.
  EXPECT_EQ(write_sorted(*mcp::render(t)), R"({"description":"d","inputSchema":{"type":"object"},"name":"t"})");
  // The three flags are read-only, destructive and idempotent in that order, while the expected
  // text has them sorted by key.
  t.annotations = ToolAnnotations{true, false, true};
  t.output_schema = schema_json(R"({"type":"string"})");
  EXPECT_EQ(write_sorted(*mcp::render(t)),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":true},)"
            R"("description":"d","inputSchema":{"type":"object"},"name":"t","outputSchema":{"type":"string"}})");
}

// Fixes which error wins when several apply. A text-shaped provider is refused before the tool is
// looked at, then the kind is checked, then the schema. Messages carry the name as given,
// "fs.read", not its normalized form.
TEST(ToolSchema, RenderFailures) {
  Tool exec("fs.read");  // execution record, no schema: the kind is reported
  for (ToolProvider p : {ToolProvider::OpenAiChat, ToolProvider::OpenAiResponses, ToolProvider::Anthropic,
                         ToolProvider::Gemini, ToolProvider::Mcp}) {
    auto out = render_json(exec, p);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "MEM-E110: tool render unsupported: action fs.read is not kind=definition");
  }
  Tool no_schema("x");
  no_schema.kind = ToolKind::Definition;
  EXPECT_EQ(render_json(no_schema, ToolProvider::Gemini).error().to_string(),
            "MEM-E110: tool render unsupported: action x missing input_schema");
  // The same execution record as in the loop now gets the provider error instead of the kind
  // error.
  EXPECT_EQ(render_json(exec, ToolProvider::Hermes).error().to_string(),
            "MEM-E110: tool render unsupported: provider hermes is text-shaped; use render_text");
  EXPECT_EQ(render_json(exec, ToolProvider::MarkdownTools).error().to_string(),
            "MEM-E110: tool render unsupported: provider markdown-tools is text-shaped; use render_text");
}

}  // namespace
}  // namespace kelno::core::tool_schema
