/*
 * Checks streamed replies of three providers on two levels: whole clients that talk HTTP to a
 * scripted server, and the line accumulators fed by hand. Either way the text goes piece by piece
 * into a Sink while one ToolCallResult is built, so the tests can compare what the caller saw live
 * with the assembled reply. Wire tests also look at the request that was sent. The accumulator
 * tests cover cut, malformed and usage-less streams without a socket. Failures are told apart
 * mostly by message, so a change of wording in an accumulator shows up here.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/provider/clients.hpp"
#include "llm/support/scripted_server.hpp"
#include "llm/toolcall/stream_accumulators.hpp"

namespace kelno::llm::provider {
namespace {

using core::Json;
using testing::ScriptedReply;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// The 401 case of the refused-streams test repeats this value in its error body to see it
// redacted, so the two have to change together.
std::unique_ptr<Credential> key() { return std::make_unique<StaticKey>("sk-live-123"); }

run::ToolCallRequest hello() {
  run::ToolCallRequest r;
  r.messages = {run::chat::User{"hi"}};
  r.max_tokens = 64;
  return r;
}

struct Sink {
  std::vector<std::string> got;
  // The returned function keeps a pointer to this Sink, so the Sink must outlive it and stay where
  // it is. Nothing clears got: a Sink used for several streams holds the pieces of all of them.
  run::TextSink fn() {
    return [this](std::string_view t) { got.emplace_back(t); };
  }
};

// Drives an accumulator over the given lines until they run out or line() returns false. False
// covers both a normal end marker and a failure, so error() is asked before finish(); otherwise a
// broken stream could come back as a partial reply.
template <class Acc>
run::ToolCallResult feed(const std::vector<std::string>& lines, Sink& sink) {
  // A named local declared before acc outlives it, which holds up whether Acc copies the function
  // or keeps a reference.
  const run::TextSink fn = sink.fn();
  Acc acc(fn);
  for (const auto& l : lines) {
    if (!acc.line(l)) break;
  }
  if (acc.error()) return std::unexpected(*acc.error());
  return acc.finish();
}

TEST(ToolCallStream, OpenAiOverTheWire) {
  // Tool call 1 starts before tool call 0 and gets its arguments in two pieces, one line has no
  // blank after "data:", a comment line sits in between, and the usage comes in a chunk with no
  // choices after the finish reason.
  ScriptedReply reply = ScriptedReply::lines({
      R"(data: {"model":"gpt-served","choices":[{"delta":{"content":"Hel"}}],"usage":null})",
      ": keep-alive",
      R"(data:{"choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{\"y\""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one","arguments":"{}"}},{"index":1,"function":{"arguments":":2}"}}]},"finish_reason":"tool_calls"}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
      "data: [DONE]",
      R"(data: {"choices":[{"delta":{"content":"after"}}]})",
  });
  reply.pause = 5ms;
  ScriptedServer server({reply});
  OpenAiCompat o(server.base(), "gpt-x", key());
  Sink sink;
  auto r = o.call_streaming(hello(), sink.fn());
  ASSERT_TRUE(r) << r.error().message;
  // The chunk that carries both text and a tool call still yields "lo", while "after" follows
  // [DONE] and must not be delivered.
  EXPECT_EQ(sink.got, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(r->text, "Hello");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // Calls are ordered by their index and not by arrival: "two" was seen first but has index 1.
  EXPECT_EQ(r->tool_calls[0].name, "one");
  // The pieces {"y" and :2} are no JSON on their own; joined they give {"y":2}.
  EXPECT_EQ(r->tool_calls[1].arguments, (Json{{"y", 2}}));
  EXPECT_EQ(run::stop_reason_name(r->stop_reason), "tool_use");
  EXPECT_EQ(r->input_tokens, 7u);
  EXPECT_EQ(r->served_model, "gpt-served");
  const Json body = *core::parse_json(server.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
  // The client has to ask for usage, because the accumulator turns a stream without it into a
  // failure.
  EXPECT_EQ(core::write_sorted(body["stream_options"]), R"({"include_usage":true})");
}

TEST(ToolCallStream, OpenAiUsageRules) {
  const std::string no_usage =
      "stream ended without usage \xE2\x80\x94 the request must set stream_options.include_usage (a backend that cannot "
      "report usage cannot serve budgeted runs)";
  Sink sink;
  // The error object in the second chunk gets no message of its own: the stream ends without
  // usage, and that is the failure reported. Text handed out earlier stays in the sink.
  auto missing = feed<toolcall::OpenAiStream>(
      {R"(data: {"choices":[{"delta":{"content":"t"}}]})", R"(data: {"error":{"message":"x"}})"}, sink);
  EXPECT_EQ(missing.error().message, no_usage);
  EXPECT_EQ(sink.got, std::vector<std::string>{"t"});
  // half a usage report is none
  EXPECT_EQ(feed<toolcall::OpenAiStream>({R"(data: {"usage":{"prompt_tokens":4}})"}, sink).error().message, no_usage);
  // The arguments stop after {"a", so they never become valid JSON. The reply still succeeds,
  // keeping the text in raw_arguments and leaving arguments null, and a delta without an index
  // lands in the first slot.
  auto raw = feed<toolcall::OpenAiStream>(
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"x","arguments":"{\"a\""}}]}}]})",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})"},
      sink);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->tool_calls[0].raw_arguments, "{\"a\"");
  EXPECT_EQ(raw->tool_calls[0].arguments, nullptr);
  // No chunk gave a finish_reason.
  EXPECT_EQ(run::stop_reason_name(raw->stop_reason), "other");
  EXPECT_TRUE(feed<toolcall::OpenAiStream>({"data: {nope"}, sink).error().message.starts_with("stream chunk does not parse: "));
}

// Text deltas read by the scan and those it leaves to the reader (an escape
// it does not decode, an exponent, a repeated key) give one reply.
TEST(ToolCallStream, ScannedAndParsedDeltasAgree) {
  Sink sink;
  auto openai = feed<toolcall::OpenAiStream>(
      {R"(data: {"model":"m1","choices":[{"delta":{"content":"a\n\u00e9"}}]})",
       R"(data: {"created":1e3,"model":"m2","choices":[{"delta":{"content":"b"},"finish_reason":null}]})",
       R"(data: {"choices":[{"delta":{"content":"\ud83d\ude00"},"finish_reason":"stop"}]})",
       R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE]"},
      sink);
  ASSERT_TRUE(openai) << openai.error().message;
  EXPECT_EQ(sink.got, (std::vector<std::string>{"a\n\xC3\xA9", "b", "\xF0\x9F\x98\x80"}));
  // The literal is split before "b" because b is a hex digit: unsplit, \xA9b would be read as a
  // single escape.
  EXPECT_EQ(openai->text, "a\n\xC3\xA9" "b\xF0\x9F\x98\x80");
  // A later chunk that names a model replaces the earlier name, and the third chunk, which names
  // none, leaves m2 in place.
  EXPECT_EQ(openai->served_model, "m2");
  EXPECT_EQ(run::stop_reason_name(openai->stop_reason), "end_turn");
  // Both values are the same empty list, yet the repeated key alone is enough to refuse the chunk.
  auto repeated = feed<toolcall::OpenAiStream>({R"(data: {"choices":[],"choices":[]})"}, sink);
  EXPECT_TRUE(repeated.error().message.starts_with("stream chunk does not parse: duplicate field"));

  Sink blocks;
  // No content_block_start comes before these deltas, and their text is still delivered. An index
  // written 1.0 is accepted like 1, but a delta without a type is dropped even though it has text.
  auto anthropic = feed<toolcall::AnthropicStream>(
      {R"(data: {"type":"message_start","message":{"model":"c","usage":{"input_tokens":3}}})",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
       R"(data: {"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"y"}})",
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"z\t"}})",
       R"(data: {"type":"content_block_delta","index":1,"delta":{"text":"dropped"}})",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"},
      blocks);
  ASSERT_TRUE(anthropic) << anthropic.error().message;
  EXPECT_EQ(blocks.got, (std::vector<std::string>{"x", "y", "z\t"}));

  // Ollama: text chunks scanned, the one with an exponent, the one with
  // tool calls and the last one parsed; "done" other than true reads on.
  Sink chunks;
  auto ollama = feed<toolcall::OllamaStream>(
      {R"({"model":"m1","message":{"role":"assistant","content":"a\n\u00e9"},"done":false})",
       R"({"model":"m2","created":1e3,"message":{"content":"b"},"done":false})",
       R"({"message":{"content":"\ud83d\ude00"},"done":"yes"})",
       R"({"message":{"content":"c","tool_calls":[{"function":{"name":"f","arguments":{"k":1}}}]}})",
       R"({"model":"m3","message":{"content":""},"done":null})",
       R"({"message":{"content":"d"},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":2})",
       R"({"message":{"content":"never"}})"},
      chunks);
  ASSERT_TRUE(ollama) << ollama.error().message;
  // The empty content of the m3 line produces no piece, and the text on the line with "done":true
  // is delivered before reading stops.
  EXPECT_EQ(chunks.got, (std::vector<std::string>{"a\n\xC3\xA9", "b", "\xF0\x9F\x98\x80", "c", "d"}));
  EXPECT_EQ(ollama->text, "a\n\xC3\xA9" "b\xF0\x9F\x98\x80" "cd");
  // The name comes from a line with empty text, so the model must be picked up even where there is
  // nothing to deliver.
  EXPECT_EQ(ollama->served_model, "m3");
  ASSERT_EQ(ollama->tool_calls.size(), 1u);
  EXPECT_EQ(ollama->tool_calls[0].name, "f");
  EXPECT_EQ(ollama->output_tokens, 2u);
  auto twice = feed<toolcall::OllamaStream>({R"({"message":{"content":"a"},"message":{"content":"b"}})"}, chunks);
  EXPECT_TRUE(twice.error().message.starts_with("stream line does not parse: duplicate field"));
}

TEST(ToolCallStream, AnthropicBlocksOverTheWire) {
  // Each block takes a different path: index 0 is built from thinking and signature deltas, 1 is
  // opaque, 2 has text both in its start and in a delta, 3 is a tool call with input in its start,
  // 4 has a type kept as it came, and 9 was never opened.
  ScriptedServer server({ScriptedReply::lines({
      "event: message_start",
      R"(data: {"type":"message_start","message":{"model":"claude-served","usage":{"input_tokens":11,"cache_read_input_tokens":4}}})",
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"let me"}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sg"}})",
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})",
      R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"text","text":"Hi "}})",
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"there"}})",
      R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t1","name":"fs_read","input":{"ignored":1}}})",
      R"(data: {"type":"content_block_start","index":4,"content_block":{"type":"web_search_result","x":1}})",
      R"(data: {"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":"orphan"}})",
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":6}})",
      R"(data: {"type":"message_stop"})",
  })});
  Anthropic a("claude-x", server.base(), key());
  Sink sink;
  auto r = a.call_streaming(hello(), sink.fn());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sink.got, (std::vector<std::string>{"Hi ", "there", "orphan"}));
  // The orphan delta reached the sink but belongs to no opened block, so it is in neither the text
  // nor the provider content.
  EXPECT_EQ(r->text, "Hi there");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The input given in the block start is not used. With no argument deltas after it, the call
  // ends up with an empty object, here and in the provider content.
  EXPECT_EQ(r->tool_calls[0].arguments, Json::object());
  // Blocks stand in index order. Sorted keys keep the comparison independent of the order in which
  // fields were filled in.
  EXPECT_EQ(core::write_sorted(*r->provider_content),
            R"([{"signature":"sg","thinking":"let me","type":"thinking"},{"data":"opaque","type":"redacted_thinking"},)"
            R"({"text":"Hi there","type":"text"},{"id":"t1","input":{},"name":"fs_read","type":"tool_use"},)"
            R"({"type":"web_search_result","x":1}])");
  EXPECT_EQ(r->input_tokens, 11u);
  EXPECT_EQ(r->output_tokens, 6u);
  EXPECT_EQ(r->cached_input_tokens, 4u);
  EXPECT_EQ(r->served_model, "claude-served");
  EXPECT_EQ(run::stop_reason_name(r->stop_reason), "tool_use");
  EXPECT_EQ((*core::parse_json(server.requests().at(0).body))["stream"], true);
}

TEST(ToolCallStream, AnthropicEndings) {
  // Input tokens come with the start event and output tokens with the message delta, so a stream
  // needs both for its usage to count.
  const std::string start = R"(data: {"type":"message_start","message":{"usage":{"input_tokens":2}}})";
  const std::string delta = R"(data: {"type":"message_delta","usage":{"output_tokens":1}})";
  Sink sink;
  // no message_stop but usage: a normal reply, and no provider content for plain text
  auto ok = feed<toolcall::AnthropicStream>(
      {start, R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})", delta}, sink);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->provider_content);
  // cut after message_start: the usage failure, not zero output tokens
  EXPECT_EQ(feed<toolcall::AnthropicStream>({start}, sink).error().message,
            "anthropic stream carried no usage \xE2\x80\x94 cannot serve budgeted runs");
  auto err = feed<toolcall::AnthropicStream>(
      {start, R"(data: {"type":"error","error":{"type":"overloaded_error","message":")" + std::string(400, 'z') + "\"}}"},
      sink);
  // The error object is cut to 300 characters after the prefix, so the 400 letters of the message
  // do not all get through. Its keys are written sorted, which puts "message" ahead of "type".
  EXPECT_EQ(err.error().message.size(), std::string("stream error event: ").size() + 300);
  EXPECT_TRUE(err.error().message.starts_with(R"(stream error event: {"message":"zzz)"));
  // an event split over two data lines fails on the first half
  EXPECT_TRUE(feed<toolcall::AnthropicStream>({R"(data: {"type":"message_start",)", R"(data: "message":{}})"}, sink)
                  .error()
                  .message.starts_with("stream event does not parse: "));
}

TEST(ToolCallStream, OllamaChunks) {
  ScriptedServer server({ScriptedReply::lines(
      {R"({"model":"llama","message":{"content":"a","tool_calls":[{"function":{"name":"x","arguments":{"k":1}}}]},"done":false})",
       "",
       R"({"message":{"content":"b","tool_calls":[{"function":{"name":"y"}}]},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":2})",
       R"({"message":{"content":"never"}})"},
      "application/x-ndjson")});
  Ollama l(server.base(), "llama");
  Sink sink;
  auto r = l.call_streaming(hello(), sink.fn());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sink.got, (std::vector<std::string>{"a", "b"}));
  // The chunks carry no ids, so the client numbers the calls itself, and the count runs on across
  // lines: call_0 from the first, call_1 from the last.
  EXPECT_EQ(r->tool_calls[0].id, "call_0");
  EXPECT_EQ(r->tool_calls[1].id, "call_1");
  // The provider said "stop", but a reply that holds tool calls is reported as tool_use.
  EXPECT_EQ(run::stop_reason_name(r->stop_reason), "tool_use");
  EXPECT_EQ(r->served_model, "llama");
  EXPECT_EQ(r->output_tokens, 2u);

  const std::string no_counts = "ollama stream carried no eval counts \xE2\x80\x94 cannot serve budgeted runs";
  // One of the two counts is not enough, and a stream that ends without a "done" line fails the
  // same way.
  EXPECT_EQ(feed<toolcall::OllamaStream>({R"({"done":true,"prompt_eval_count":1})"}, sink).error().message, no_counts);
  EXPECT_EQ(feed<toolcall::OllamaStream>({R"({"message":{"content":"x"}})"}, sink).error().message, no_counts);
}

TEST(ToolCallStream, RefusedStreamsAreClassifiedLikeBlockingCalls) {
  struct Case {
    int status;
    const char* body;
    bool retryable, overflow;
    const char* suffix;
  } cases[] = {
      {401, R"({"error":{"message":"bad sk-live-123"}})", false, false, ": HTTP 401 \xE2\x80\x94 bad [redacted-credential]"},
      {503, "down", true, false, ": HTTP 503"},
      {400, R"({"error":{"code":"context_length_exceeded"}})", false, true, ": HTTP 400"},
  };
  for (const Case& c : cases) {
    // One scripted reply has to answer three requests, one from each client.
    ScriptedServer server({ScriptedReply::json(c.body, c.status)});
    Anthropic a("claude-x", server.base(), key());
    // The base has no /v1 here, so the expected path is just /chat/completions; the client appends
    // to whatever base it gets.
    OpenAiCompat o(server.base(), "g", key());
    Ollama l(server.base(), "m");
    Sink sink;
    const std::pair<const run::ToolCallLlm*, std::string> clients[] = {
        {&a, "/v1/messages"}, {&o, "/chat/completions"}, {&l, "/api/chat"}};
    for (const auto& [client, path] : clients) {
      auto r = client->call_streaming(hello(), sink.fn());
      ASSERT_FALSE(r);
      // Ollama sends no key, so there is nothing of it to redact.
      if (client != &l || c.status != 401) {
        EXPECT_EQ(r.error().message, server.base() + path + c.suffix);
      }
      EXPECT_EQ(r.error().retryable, c.retryable);
      EXPECT_EQ(r.error().context_overflow, c.overflow);
    }
  }
}

TEST(ToolCallStream, ReadFailuresAndSilence) {
  // The byte FF cannot occur in UTF-8, so the line fails as a read error, before any JSON message,
  // and may be retried.
  ScriptedServer bad_utf8({ScriptedReply::lines({"{\"message\":{\"content\":\"\xff\"}}"}, "application/x-ndjson")});
  Ollama l(bad_utf8.base(), "m");
  Sink sink;
  auto r = l.call_streaming(hello(), sink.fn());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("stream read: ")) << r.error().message;
  EXPECT_TRUE(r.error().retryable);

  ScriptedReply silent = ScriptedReply::lines({R"({"message":{"content":"a"}})", R"({"done":true})"}, "application/x-ndjson");
  // The pause is far longer than the 300 ms idle limit, so timing jitter cannot decide the test.
  // Had the second line been read, it would have failed for missing counts, which the message
  // check below tells apart.
  silent.pause = 2500ms;
  ScriptedServer server({silent});
  ClientLimits limits;
  limits.stream.idle = 300ms;
  Ollama quiet(server.base(), "m", limits);
  auto q = quiet.call_streaming(hello(), sink.fn());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, server.base() + "/api/chat: no data for 300 ms");
  EXPECT_TRUE(q.error().retryable);
}

}  // namespace
}  // namespace kelno::llm::provider
