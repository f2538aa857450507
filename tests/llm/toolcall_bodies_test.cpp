/*
 * Checks the JSON bodies that anthropic_body, openai_body and ollama_body build from the same kind
 * of ToolCallRequest, and the simpler build_body, with no server involved. Whole structures are
 * compared as write_sorted text, so that member order cannot matter, and single members directly.
 * Fixture supplies a conversation with a system prompt, a tool call and a failed tool result,
 * which tests then alter one field at a time. Builders return either a body or an error, and the
 * tool errors are checked by their exact text.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/toolcall/bodies.hpp"

namespace kelno::llm::toolcall {
namespace {

using core::Json;
using core::write_sorted;
namespace chat = run::chat;
namespace choice = run::tool_choice;

// The kind has to be Definition, since tools of another kind are refused when rendered. Names with
// a dot, such as fs.read, show the rewriting to fs_read.
core::Tool tool(std::string name) {
  core::Tool t(std::move(name));
  t.kind = core::ToolKind::Definition;
  t.tool_description = "d";
  t.input_schema = Json{{"type", "object"}};
  return t;
}

// request.tools is a view of the tools vector, so the vector must outlive the request, and the
// view must be set again after the vector changes.
struct Fixture {
  std::vector<core::Tool> tools{tool("fs.read")};
  ToolCallRequest request;
  Fixture() {
    request.messages = {chat::User{"hi"},
                        chat::Assistant{{run::ToolCallOut{"c1", "fs.read", std::nullopt, Json{{"p", "/"}}}}, "looking",
                                        std::nullopt},
                        chat::ToolResult{"c1", "data", true}};
    request.system = "sys";
    request.tools = tools;
    request.temperature = 0.5;
    request.max_tokens = 100;
  }
};

TEST(ToolCallBodies, AnthropicBody) {
  Fixture f;
  auto body = anthropic_body(f.request, "claude-sonnet-4-5-20250929", {});
  ASSERT_TRUE(body);
  // The tool result travels as a user message holding a tool_result block, and the system prompt
  // as a separate top-level list, not as a message. The assistant's text comes before its call,
  // and fs.read is renamed in the history as well as in the tool list, so the two agree.
  EXPECT_EQ(write_sorted(*body),
            R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"},{"content":[{"text":"looking","type":"text"},)"
            R"({"id":"c1","input":{"p":"/"},"name":"fs_read","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"data","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-sonnet-4-5-20250929","system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],)"
            R"("temperature":0.5,"tool_choice":{"type":"auto"},"tools":[{"description":"d","input_schema":{"type":"object"},)"
            R"("name":"fs_read"}]})");
}

TEST(ToolCallBodies, OpenAiAndOllamaBodies) {
  Fixture f;
  // This call has raw argument text that did not parse and a null parsed value. The OpenAI shape
  // carries arguments as a string, so the raw text goes out unchanged.
  f.request.messages[1] = chat::Assistant{{run::ToolCallOut{"c1", "fs.read", "not json", nullptr}}, std::nullopt, std::nullopt};
  auto body = openai_body(f.request, "gpt-x", {});
  ASSERT_TRUE(body);
  // The assistant turn has no text, so its content member is left out altogether. The tool message
  // has no error marker, although the result was flagged as one.
  EXPECT_EQ(write_sorted((*body)["messages"]),
            R"([{"content":"sys","role":"system"},{"content":"hi","role":"user"},{"role":"assistant","tool_calls":)"
            R"([{"function":{"arguments":"not json","name":"fs_read"},"id":"c1","type":"function"}]},)"
            R"({"content":"data","role":"tool","tool_call_id":"c1"}])");
  EXPECT_EQ((*body)["stream"], false);
  EXPECT_EQ((*body)["max_tokens"], 100);
  EXPECT_EQ((*body)["tool_choice"], "auto");
  EXPECT_EQ((*body)["tools"][0]["function"]["strict"], true);

  auto ollama = ollama_body(f.request, "llama");
  ASSERT_TRUE(ollama);
  // Ollama takes its limits inside options, where max_tokens is called num_predict.
  EXPECT_EQ(write_sorted((*ollama)["options"]), R"({"num_predict":100,"temperature":0.5})");
  EXPECT_FALSE(ollama->contains("tool_choice"));
  EXPECT_EQ((*ollama)["messages"], (*body)["messages"]);
}

TEST(ToolCallBodies, ToolChoiceAcrossProviders) {
  Fixture f;
  // Each provider treats None differently: Anthropic's body loses both the tools and the choice,
  // OpenAI's says "none", and Ollama's still lists the tools.
  f.request.tool_choice = choice::None{};
  auto a = anthropic_body(f.request, "claude-3-5-haiku", {});
  EXPECT_FALSE(a->contains("tools"));
  EXPECT_FALSE(a->contains("tool_choice"));
  EXPECT_EQ((*openai_body(f.request, "g", {}))["tool_choice"], "none");
  EXPECT_TRUE(ollama_body(f.request, "l")->contains("tools"));

  // The caller names the tool as it was declared, and the body must use the rewritten name, or it
  // would point at a tool that is not in the list.
  f.request.tool_choice = choice::Named{"fs.read"};
  EXPECT_EQ(write_sorted((*anthropic_body(f.request, "c", {}))["tool_choice"]), R"({"name":"fs_read","type":"tool"})");
  EXPECT_EQ(write_sorted((*openai_body(f.request, "g", {}))["tool_choice"]),
            R"({"function":{"name":"fs_read"},"type":"function"})");
  f.request.tool_choice = choice::Required{};
  EXPECT_EQ(write_sorted((*anthropic_body(f.request, "c", {}))["tool_choice"]), R"({"type":"any"})");

  f.tools.clear();
  // Clearing the vector does not shrink the view, which would still have its old length, so it is
  // assigned again.
  f.request.tools = f.tools;
  f.request.system.reset();
  // Required is still set from the step above, yet a request without tools must send no
  // tool_choice to any of the three.
  for (const Json& body : {*anthropic_body(f.request, "c", {}), *openai_body(f.request, "g", {}), *ollama_body(f.request, "l")}) {
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
    EXPECT_FALSE(body.contains("system"));
  }
  EXPECT_EQ((*openai_body(f.request, "g", {}))["messages"][0]["role"], "user");
}

TEST(ToolCallBodies, AssistantWithoutTextOrCalls) {
  ToolCallRequest r;
  r.messages = {chat::Assistant{}};
  // An empty assistant turn keeps an empty content list for Anthropic, while the OpenAI message
  // drops the member.
  EXPECT_EQ(write_sorted((*anthropic_body(r, "c", {}))["messages"][0]), R"({"content":[],"role":"assistant"})");
  EXPECT_EQ(write_sorted(openai_messages(r)[0]), R"({"role":"assistant"})");
  // provider content replays verbatim; a raw argument call sends null input
  r.messages = {chat::Assistant{{run::ToolCallOut{"i", "t", "[1]", nullptr}}, std::nullopt, std::nullopt}};
  EXPECT_EQ((*anthropic_body(r, "c", {}))["messages"][0]["content"][0]["input"], nullptr);
  // The text "x" is set as well but does not appear, so stored provider content replaces the
  // rebuilt blocks instead of joining them.
  r.messages = {chat::Assistant{{}, "x", Json::array({Json{{"type", "thinking"}}})}};
  EXPECT_EQ(write_sorted((*anthropic_body(r, "c", {}))["messages"][0]["content"]), R"([{"type":"thinking"}])");
}

TEST(ToolCallBodies, TemperatureRule) {
  // The names cover a provider prefix in front of "claude-", a newer model that takes no
  // temperature, and a capital letter, which shows that matching is case-sensitive.
  const std::pair<const char*, bool> cases[] = {
      {"claude-3-5-sonnet-latest", true}, {"us.anthropic.claude-opus-4-1-v1", true}, {"claude-haiku-4-5-2025", true},
      {"claude-opus-4-7", false},         {"Claude-3-opus", false},                   {"gpt-4o", false},
  };
  ToolCallRequest r;
  for (const auto& [model, sends] : cases) {
    EXPECT_EQ(anthropic_accepts_temperature(model), sends) << model;
    // The request sets no temperature, so for the accepted models the body must be sending the
    // default one.
    EXPECT_EQ(anthropic_body(r, model, {})->contains("temperature"), sends) << model;
  }
  r.temperature = std::numeric_limits<double>::infinity();
  // JSON has no infinity, so the value is written as null.
  EXPECT_EQ((*openai_body(r, "g", {}))["temperature"], nullptr);
}

TEST(ToolCallBodies, RequestProfiles) {
  ToolCallRequest r;
  r.max_tokens = 7;
  run::RequestProfile p;
  p.use_max_completion_tokens = true;
  p.omit_temperature = true;
  // Extra members are merged over the built body: "model" replaces the "g" passed in, and "seed"
  // is added.
  p.extra_body = Json{{"model", "override"}, {"seed", 1}};
  auto o = openai_body(r, "g", p);
  EXPECT_FALSE(o->contains("max_tokens"));
  EXPECT_EQ((*o)["max_completion_tokens"], 7);
  EXPECT_FALSE(o->contains("temperature"));
  EXPECT_EQ((*o)["model"], "override");
  auto a = anthropic_body(r, "claude-3-x", p);
  // The renamed token limit applies to the OpenAI body only; Anthropic's keeps max_tokens under
  // the same profile.
  EXPECT_EQ((*a)["max_tokens"], 7);
  EXPECT_FALSE(a->contains("temperature"));
  EXPECT_EQ((*a)["seed"], 1);
}

TEST(ToolCallBodies, ToolsThatDoNotRenderOrCollide) {
  std::vector<core::Tool> tools{tool("a.b"), core::Tool("exec")};
  ToolCallRequest r;
  // Skips the first tool so that only exec remains, which was built without the Definition kind.
  r.tools = std::span<const core::Tool>(tools).subspan(1);
  auto bad = openai_body(r, "g", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "tool 'exec' does not render: MEM-E110: tool render unsupported: action exec is not kind=definition");
  EXPECT_FALSE(bad.error().retryable || bad.error().context_overflow);

  // Both names become a_b once rewritten, so a call to a_b could not be traced back to one tool.
  // All three builders must refuse the pair.
  tools = {tool("a.b"), tool("a_b")};
  r.tools = tools;
  for (auto e : {anthropic_body(r, "c", {}), openai_body(r, "g", {}), ollama_body(r, "l")}) {
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "tools 'a.b' and 'a_b' both render as 'a_b' \xE2\x80\x94 rename one of them");
  }
}

TEST(ToolCallBodies, LoopLegBody) {
  EXPECT_EQ(write_sorted(build_body("m", "s", "u", "probe", true)),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m",)"
            R"("response_format":{"type":"json_object"},"temperature":0})");
  // The strict schema needs both the "ground" leg and a true last argument. The probe above passes
  // true and still gets json_object, and so does "ground" with false.
  EXPECT_EQ(build_body("m", "s", "u", "ground", true)["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(build_body("m", "s", "u", "ground", false)["response_format"], (Json{{"type", "json_object"}}));
}

}  // namespace
}  // namespace kelno::llm::toolcall
