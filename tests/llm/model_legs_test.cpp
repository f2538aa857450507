/*
 * Drives the Anthropic, OpenAiCompat and Ollama clients through complete() against a
 * ScriptedServer that plays back canned HTTP replies and records what it was sent. A test scripts
 * the replies, builds a client on server.base(), passes a request as JSON text, then checks the
 * returned text or error and the recorded requests. The legs helpers that split a request and
 * choose its reply schema are also checked directly, without a server.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/legs/model_legs.hpp"
#include "llm/provider/clients.hpp"
#include "llm/support/scripted_server.hpp"

namespace kelno::llm::provider {
namespace {

using testing::ScriptedReply;
using testing::ScriptedServer;

std::unique_ptr<Credential> test_key(std::string k = "sk-test") { return std::make_unique<StaticKey>(std::move(k)); }

// Dereferences the parse result unchecked, so it is only for recorded bodies that must be valid
// JSON.
core::Json body_of(const testing::RecordedRequest& r) { return *core::parse_json(r.body); }

TEST(ModelLegs, RequestPieces) {
  EXPECT_EQ(legs::request_op(R"({"op":"ground"})"), "ground");
  // An op that is not a string and a request that is not JSON both read as an empty op, not as an
  // error.
  EXPECT_EQ(legs::request_op(R"({"op":3})"), "");
  EXPECT_EQ(legs::request_op("not json"), "");
  // Op names are matched by exact case, so "Probe" is an ordinary op and gets no canned answer.
  EXPECT_FALSE(legs::probe_reply(R"({"op":"Probe"})", "m"));

  // The instructions become the system text and leave the user text. What remains is written with
  // sorted keys, so op, loop, claims comes out as claims, loop, op.
  const auto split = legs::split_request(R"({"op":"ground","loop":1,"instructions":"sys","claims":[]})");
  EXPECT_EQ(split.system, "sys");
  EXPECT_EQ(split.user, R"({"claims":[],"loop":1,"op":"ground"})");
  // Instructions that are not a string are still removed from the user text, but the system text
  // stays empty.
  const auto numeric = legs::split_request(R"({"instructions":5,"op":"x"})");
  EXPECT_EQ(numeric.system, "");
  EXPECT_EQ(numeric.user, R"({"op":"x"})");
  EXPECT_EQ(legs::split_request("nope").user, "null");

  EXPECT_FALSE(legs::op_schema("probe"));
  EXPECT_FALSE(legs::op_schema("Ground"));
  // The sorted dump pins the whole schema: every property is required and additionalProperties is
  // false at both levels.
  EXPECT_EQ(core::write_sorted(*legs::op_schema("ground")),
            R"({"additionalProperties":false,"properties":{"results":{"items":{"additionalProperties":false,)"
            R"("properties":{"id":{"type":"integer"},"reason":{"type":"string"},"supported":{"type":"boolean"}},)"
            R"("required":["id","supported","reason"],"type":"object"},"type":"array"}},"required":["results"],)"
            R"("type":"object"})");
}

TEST(ModelLegs, ProbeNeverReachesTheNetwork) {
  // Port 9 on loopback: nothing listens there.
  Anthropic a("claude-x", "http://127.0.0.1:9", test_key());
  OpenAiCompat o("http://127.0.0.1:9", "gpt-x", test_key());
  Ollama l("http://127.0.0.1:9", "llama");
  EXPECT_EQ(*a.complete(R"({"loop":1,"op":"probe"})"), R"({"model":"claude-x"})");
  EXPECT_EQ(*o.complete(R"({"loop":1,"op":"probe"})"), R"({"model":"gpt-x"})");
  EXPECT_EQ(*l.complete(R"({"op":"probe"})"), R"({"model":"llama"})");
}

TEST(ModelLegs, AnthropicSendsOneExchangeAndReadsTheFirstText) {
  // The text block comes third, after a block of another type and a bare number, so the reader has
  // to step over both without failing.
  ScriptedServer server({ScriptedReply::json(
      R"({"content":[{"type":"tool_use","id":"x"},7,{"type":"text","text":"{\"facts\":[]}"}]})")});
  // Trailing slashes on the base must be dropped, or the recorded path would not be exactly
  // /v1/messages.
  Anthropic a("claude-x", server.base() + "///", test_key());
  auto reply = a.complete(R"({"loop":1,"op":"extract","instructions":"sys","content":"c"})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, R"({"facts":[]})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The user content is itself JSON text inside a JSON string, hence the escaped quotes. The
  // instructions appear only in the system block, which carries the cache_control mark.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"{\"content\":\"c\",\"loop\":1,\"op\":\"extract\"}",)"
            R"("role":"user"}],"model":"claude-x","system":[{"cache_control":{"type":"ephemeral"},"text":"sys",)"
            R"("type":"text"}]})");
}

TEST(ModelLegs, OpenAiFallsBackToJsonModeOnlyAfter400) {
  // Replies are served in order: the 400 answers the request with the schema, the 200 answers the
  // second try.
  ScriptedServer server({ScriptedReply::json(R"({"error":{"message":"no schema"}})", 400),
                         ScriptedReply::json(R"({"choices":[{"message":{"content":"ok"}}]})")});
  // A base that already ends in /v1/ must not give /v1/v1 in the request path.
  OpenAiCompat o(server.base() + "/v1/", "gpt-x", test_key());
  auto reply = o.complete(R"({"loop":1,"op":"verify","instructions":"s"})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "ok");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(body_of(reqs[0])["response_format"]["type"], "json_schema");
  EXPECT_EQ(body_of(reqs[0])["response_format"]["json_schema"]["name"], "loop");
  EXPECT_EQ(body_of(reqs[0])["temperature"], 0);
  // The second try gives up the schema and asks only for some JSON object.
  EXPECT_EQ(core::write_sorted(body_of(reqs[1])["response_format"]), R"({"type":"json_object"})");
}

TEST(ModelLegs, OpenAiDoesNotRetryOtherFailures) {
  struct Case {
    ScriptedReply reply;
    const char* op;
  } cases[] = {
      {ScriptedReply::json("{}", 503), "verify"},
      {ScriptedReply::json("not json"), "verify"},
      {ScriptedReply::json("{}", 400), "discuss"},  // no schema: the first failure is final
  };
  for (auto& c : cases) {
    // The second reply would succeed if it were fetched, so a wrong retry shows up both as a
    // result and as a second recorded request.
    ScriptedServer server({c.reply, ScriptedReply::json(R"({"choices":[{"message":{"content":"late"}}]})")});
    OpenAiCompat o(server.base(), "gpt-x", test_key());
    auto reply = o.complete(std::string(R"({"op":")") + c.op + "\"}");
    EXPECT_FALSE(reply) << c.op;
    EXPECT_EQ(server.requests().size(), 1u) << c.op;
  }
}

TEST(ModelLegs, FailureTexts) {
  ScriptedServer bad_json({ScriptedReply::json("{oops")});
  OpenAiCompat o(bad_json.base(), "gpt-x", test_key());
  auto e = o.complete(R"({"op":"x"})");
  ASSERT_FALSE(e);
  // to_string() puts the error code and its title before the detail. The checks on detail() below
  // see the text without them.
  EXPECT_TRUE(e.error().to_string().starts_with("LOP-E050 LLM backend error: decode response: ")) << e.error().to_string();

  ScriptedServer status({ScriptedReply::json("{}", 404)});
  Ollama l(status.base(), "m");
  EXPECT_EQ(l.complete(R"({"op":"x"})").error().detail(), status.base() + "/api/chat: HTTP status 404");

  // One byte over the limit. The body is all spaces and would not parse either, so the "read
  // response" prefix shows that the size stopped it before decoding.
  ScriptedServer huge({ScriptedReply::json(std::string(http::kMaxBodyBytes + 1, ' '))});
  Ollama h(huge.base(), "m");
  EXPECT_TRUE(h.complete(R"({"op":"x"})").error().detail().starts_with("read response: "));

  // A failed connection is reported with the full URL in front, like the HTTP status error above.
  Ollama refused("http://127.0.0.1:9", "m");
  EXPECT_TRUE(refused.complete(R"({"op":"x"})").error().detail().starts_with("http://127.0.0.1:9/api/chat: "));
}

TEST(ModelLegs, OllamaAsksForTheSchemaOrJsonAndToleratesOddReplies) {
  // This one scripted reply serves both calls below. It has no message member, which reads as
  // empty text and not as a failure.
  ScriptedServer server({ScriptedReply::json(R"({"done":true})")});
  Ollama l(server.base(), "llama");
  EXPECT_EQ(*l.complete(R"({"op":"enrich","instructions":"s"})"), "");
  EXPECT_EQ(*l.complete(R"({"op":"other"})"), "");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "");
  const auto first = body_of(reqs[0]);
  EXPECT_EQ(first["stream"], false);
  // An op with a schema sends the schema object itself as the format; an op without one sends the
  // plain string "json".
  EXPECT_EQ(first["format"], *legs::op_schema("enrich"));
  EXPECT_EQ(first["messages"][0]["content"], "s");
  EXPECT_EQ(body_of(reqs[1])["format"], "json");
}

}  // namespace
}  // namespace kelno::llm::provider
