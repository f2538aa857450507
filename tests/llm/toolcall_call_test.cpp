/*
 * Drives the Anthropic, OpenAiCompat and Ollama clients over loopback against a ScriptedServer
 * that plays the provider. Each test scripts one or more replies, points a client at base(), sends
 * the small request from hello() and checks the mapped response or error. Where the outgoing side
 * matters, the path and headers are read back from the server's recorded requests. The last two
 * tests cover how HTTP statuses, transport failures and bad bodies turn into a message with its
 * retryable and context_overflow flags.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/provider/clients.hpp"
#include "llm/support/scripted_server.hpp"

namespace kelno::llm::provider {
namespace {

using core::Json;
using testing::ScriptedReply;
using testing::ScriptedServer;

// Each client takes ownership of its credential, so every call makes a new one. The header and
// redaction checks below spell out the same key and must change with it.
std::unique_ptr<Credential> live_key() { return std::make_unique<StaticKey>("sk-live-123"); }

run::ToolCallRequest hello() {
  run::ToolCallRequest r;
  r.messages = {run::chat::User{"hi"}};
  r.max_tokens = 64;
  return r;
}

// Flattens the stop reason into one comparable string. An unrecognised reason keeps the provider's
// word, so "pause" becomes "other:pause" and cannot pass for a known one.
std::string stop(const run::ToolCallResponse& r) {
  const auto* other = std::get_if<run::stop_reason::Other>(&r.stop_reason);
  return other ? "other:" + other->text : std::string(run::stop_reason_name(r.stop_reason));
}

TEST(ToolCall, AnthropicReplyWithThinkingTextAndToolUse) {
  ScriptedServer server({ScriptedReply::json(
      R"({"model":"claude-served","stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3},)"
      R"("content":[{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":"calling"},)"
      R"({"type":"tool_use","id":"tu1","name":"fs_read","input":{"p":1}}]})")});
  // The two extra slashes must be trimmed; the path recorded below is still plain /v1/messages.
  Anthropic a("claude-sonnet-4-5", server.base() + "//", live_key());
  auto r = a.call(hello());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "calling");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "tu1");
  EXPECT_EQ(r->tool_calls[0].arguments, (Json{{"p", 1}}));
  // All three blocks are kept for replay, including the thinking block and its signature, although
  // text and tool_calls each take only their own kind.
  EXPECT_EQ(r->provider_content->size(), 3u);
  EXPECT_EQ(stop(*r), "tool_use");
  EXPECT_EQ(r->input_tokens, 10u);
  EXPECT_EQ(r->cached_input_tokens, 3u);
  EXPECT_EQ(r->served_model, "claude-served");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-live-123");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.headers.front().first, "host");
  EXPECT_EQ(a.provider(), "anthropic");
  EXPECT_EQ(a.context_window(), 200000u);
  EXPECT_EQ(a.effective_temperature(0.3), 0.3);
  EXPECT_FALSE(a.request_profile_digest());
  // The first name lacks the hyphen after "claude" and the second starts with a capital. Neither
  // is recognised, so the client reports no window and no temperature instead of guessing.
  for (const char* other : {"claude3-x", "Claude-3-opus"}) {
    Anthropic b(other, server.base(), live_key());
    EXPECT_FALSE(b.context_window()) << other;
    EXPECT_FALSE(b.effective_temperature(0.3)) << other;
  }
  run::RequestProfile omit;
  omit.omit_temperature = true;
  Anthropic c("claude-3-5-haiku", server.base(), live_key(), AuthScheme::Bearer, omit);
  EXPECT_EQ(c.effective_temperature(0.2), 0.2);
  // A digest exists once a profile changes something; the client with the default profile above
  // has none.
  EXPECT_TRUE(c.request_profile_digest());
}

TEST(ToolCall, AnthropicReplyShapes) {
  struct Case {
    const char* reply;
    const char* expect;  // "text|calls|replay|stop" or the error
  } cases[] = {
      {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":0}})", "-|0|no|other:unknown"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"}],"stop_reason":"pause","usage":{"input_tokens":1,"output_tokens":1}})",
       "a|1|no|other:pause"},
      {R"({"content":[{"type":"text","text":""}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})",
       "|0|no|end_turn"},
      {R"({"content":[{"type":"server_tool_use"}],"usage":{"input_tokens":1,"output_tokens":1}})", "-|0|yes|other:unknown"},
      {R"({"content":{}})", "response has no content blocks"},
      {R"({"content":[],"usage":{"input_tokens":1}})",
       "anthropic response carries no token usage \xE2\x80\x94 a backend that cannot report usage cannot serve budgeted runs"},
  };
  // The rows pin the edges. A tool_use block without id or name still counts as a call, a block of
  // unknown type makes the content worth replaying, and a missing stop_reason reads as "unknown".
  // Usage that lacks output_tokens fails the whole reply. The row whose content is an object has
  // no usage either, so its message shows that content is checked first.
  for (const Case& c : cases) {
    ScriptedServer server({ScriptedReply::json(c.reply)});
    Anthropic a("claude-x", server.base(), live_key());
    auto r = a.call(hello());
    // The dash keeps absent text apart from present but empty text, which shows as nothing before
    // the first bar.
    const std::string got = r ? (r->text ? *r->text : "-") + "|" + std::to_string(r->tool_calls.size()) + "|" +
                                    (r->provider_content ? "yes" : "no") + "|" + stop(*r)
                              : r.error().message;
    EXPECT_EQ(got, c.expect) << c.reply;
  }
}

TEST(ToolCall, OpenAiReply) {
  ScriptedServer server({ScriptedReply::json(
      R"({"model":"gpt-served","choices":[{"finish_reason":"tool_calls","message":{"content":"","tool_calls":[)"
      R"({"id":"a","function":{"name":"x","arguments":"[1,2]"}},{"id":"b","function":{"name":"y","arguments":"{}"}},)"
      R"({"id":"c","function":{"name":"z","arguments":"oops"}}]}}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":2}}})")});
  // The base address brings its own /v1 and the client adds only /chat/completions, after dropping
  // the trailing slash.
  OpenAiCompat o(server.base() + "/v1/", "gpt-x", live_key());
  auto r = o.call(hello());
  ASSERT_TRUE(r) << r.error().message;
  // An empty content string counts as no text here, unlike Anthropic's empty text block, which
  // stays an empty string.
  EXPECT_FALSE(r->text);
  ASSERT_EQ(r->tool_calls.size(), 3u);
  // "[1,2]" is valid JSON but not an object, so it is kept raw with null arguments, just like the
  // unparsable "oops". Only "{}" becomes a parsed value, and then no raw text is stored.
  EXPECT_EQ(r->tool_calls[0].raw_arguments, "[1,2]");
  EXPECT_EQ(r->tool_calls[0].arguments, nullptr);
  EXPECT_EQ(r->tool_calls[1].arguments, Json::object());
  EXPECT_FALSE(r->tool_calls[1].raw_arguments);
  EXPECT_EQ(r->tool_calls[2].raw_arguments, "oops");
  // The provider's "tool_calls" is mapped to the shared name, so callers need not know which
  // provider answered.
  EXPECT_EQ(stop(*r), "tool_use");
  EXPECT_EQ(r->cached_input_tokens, 2u);
  EXPECT_EQ(r->served_model, "gpt-served");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-live-123");
  EXPECT_EQ(o.provider(), "openai");
  EXPECT_FALSE(o.context_window());

  // The message itself is usable, but a reply without usage is still refused, because its cost
  // could not be counted.
  ScriptedServer no_usage({ScriptedReply::json(R"({"choices":[{"message":{"content":"t"}}]})")});
  OpenAiCompat n(no_usage.base(), "g", live_key());
  EXPECT_EQ(n.call(hello()).error().message,
            "openai-compatible response carries no token usage \xE2\x80\x94 a backend that cannot report usage cannot "
            "serve budgeted runs");
  // This reply lacks usage too, so the error shows that the missing message is reported first.
  ScriptedServer no_choice({ScriptedReply::json(R"({"choices":[]})")});
  OpenAiCompat nc(no_choice.base(), "g", live_key());
  EXPECT_EQ(nc.call(hello()).error().message, "response has no choices[0].message");
}

TEST(ToolCall, OllamaReply) {
  ScriptedServer server({ScriptedReply::json(
      R"({"model":"llama","done_reason":"stop","prompt_eval_count":3,"eval_count":2,"message":{"content":"",)"
      R"("tool_calls":[{"function":{"name":"a","arguments":{"x":1}}},{"id":"","function":{"name":"b"}},{"function":{"name":"c"}}]}})"),
                         ScriptedReply::json(R"({"done_reason":"length","prompt_eval_count":3,"eval_count":2,)"
                                             R"("message":{"tool_calls":[{"function":{"name":"a"}}]}})"),
                         ScriptedReply::json(R"({"prompt_eval_count":3})")});
  // No credential is passed, which is why the authorization header checked at the end is empty.
  // The three replies are used up in order, so the order of the calls below matters.
  Ollama l(server.base(), "llama");
  auto r = l.call(hello());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->tool_calls.size(), 3u);
  // A missing id is made up from the call's position in the list, so the third call gets call_2
  // even though the second needed none. An id that is present but empty is left alone.
  EXPECT_EQ(r->tool_calls[0].id, "call_0");
  EXPECT_EQ(r->tool_calls[1].id, "");
  EXPECT_EQ(r->tool_calls[2].id, "call_2");
  EXPECT_EQ(r->tool_calls[0].arguments, (Json{{"x", 1}}));
  EXPECT_EQ(r->tool_calls[1].arguments, nullptr);
  // The reply said "stop", but it carries tool calls, so the reason becomes tool_use. A "length"
  // reason is stronger: the next reply also has a call and still maps to max_tokens.
  EXPECT_EQ(stop(*r), "tool_use");
  EXPECT_EQ(stop(*l.call(hello())), "max_tokens");
  EXPECT_EQ(l.call(hello()).error().message, "response has no message");
  EXPECT_EQ(server.requests().at(0).path, "/api/chat");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "");
}

TEST(ToolCall, StatusClassification) {
  const std::string long_message(1000, 'm');
  struct Case {
    ScriptedReply reply;
    // The part of the message after the request address. That address contains the port, which is
    // known only once the server runs.
    std::string suffix;
    bool retryable, overflow;
  } cases[] = {
      {ScriptedReply::json(R"({"error":{"code":"context_length_exceeded","message":"too long"}})", 400),
       ": HTTP 400 \xE2\x80\x94 too long", false, true},
      {ScriptedReply::json(R"({"error":{"code":"context_length_exceeded"}})", 500), ": HTTP 500", false, true},
      {ScriptedReply::json("slow down", 429), ": HTTP 429", true, false},
      {ScriptedReply::json(R"({"error":{"message":""}})", 503), ": HTTP 503", true, false},
      {ScriptedReply::json(R"({"error":{"message":")" + long_message + R"("}})", 401),
       ": HTTP 401 \xE2\x80\x94 " + long_message.substr(0, 300), false, false},
      // a provider that echoes the key has it redacted
      {ScriptedReply::json(R"({"error":{"message":"bad key sk-live-123"}})", 401),
       ": HTTP 401 \xE2\x80\x94 bad key [redacted-credential]", false, false},
  };
  // Of these statuses, 429 and 503 may be retried and 400 and 401 may not. The 500 is not
  // retryable either, because its code marks a context overflow, and sending the same long request
  // again cannot help. A body that is not JSON, or has an empty message, leaves just the status,
  // and a message of 1000 characters is cut to 300.
  for (auto& c : cases) {
    ScriptedServer server({c.reply});
    OpenAiCompat o(server.base(), "g", live_key());
    auto r = o.call(hello());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, server.base() + "/chat/completions" + c.suffix);
    EXPECT_EQ(r.error().retryable, c.retryable) << c.suffix;
    EXPECT_EQ(r.error().context_overflow, c.overflow) << c.suffix;
  }
}

TEST(ToolCall, TransportAndBodyFailures) {
  // Relies on nothing listening on port 9, so the connection fails before any reply. That may
  // pass, so the error is retryable.
  Ollama refused("http://127.0.0.1:9", "m");
  auto t = refused.call(hello());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("http://127.0.0.1:9/api/chat: ")) << t.error().message;
  EXPECT_TRUE(t.error().retryable);

  // One byte over the limit is the smallest body that must be refused. It fails while being read,
  // before any JSON parsing, as the "read response" prefix shows.
  ScriptedServer huge({ScriptedReply::json(std::string(http::kMaxBodyBytes + 1, ' '))});
  Ollama h(huge.base(), "m");
  auto big = h.call(hello());
  EXPECT_TRUE(big.error().message.starts_with("read response: "));
  // Asking again would fetch the same answer again.
  EXPECT_FALSE(big.error().retryable);

  // The lone brace arrives complete with status 200, so reading succeeds and only decoding fails.
  // Like the oversized body, it is not worth a retry.
  ScriptedServer bad({ScriptedReply::json("{")});
  Ollama b(bad.base(), "m");
  auto d = b.call(hello());
  EXPECT_TRUE(d.error().message.starts_with("decode response: "));
  EXPECT_FALSE(d.error().retryable);
}

}  // namespace
}  // namespace kelno::llm::provider
