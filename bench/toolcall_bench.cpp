// Tool-calling replies and tool definitions: a streamed reply of 50,000
// text deltas accumulated from its lines (OpenAI-compatible, Anthropic and
// Ollama),
// beside parsing the same lines as JSON alone; and 200 tool definitions
// rendered strict for OpenAI chat, beside copying their schemas. Each
// benchmark times its baseline in the same run; "ratio" is ours over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/format/tool_schema/tool_schema.hpp"
#include "core/json/json_reader.hpp"
#include "llm/toolcall/stream_accumulators.hpp"

namespace {

using namespace kelno;
using Clock = std::chrono::steady_clock;

// The closing usage record of each line builder repeats this count as literal text, so the two
// belong together.
constexpr int kDeltas = 50'000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Both times are in seconds. The counters are assigned rather than added to, so after several
// iterations they hold the figures of the last one. A baseline of zero gives a ratio of 0 instead
// of a division by zero.
void report(benchmark::State& state, double ours, double baseline) {
  state.counters["seconds"] = ours;
  state.counters["baseline_seconds"] = baseline;
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0.0;
}

std::vector<std::string> openai_lines() {
  std::vector<std::string> lines;
  // The two extra places are for the usage chunk and the [DONE] marker.
  lines.reserve(kDeltas + 2);
  for (int i = 0; i < kDeltas; ++i) {
    // The raw string breaks off inside the content value so that the index can be spliced in:
    // delta 7 carries the text "word 7". Varying the number keeps the lines from being identical.
    lines.push_back(R"(data: {"id":"c","model":"gpt-x","choices":[{"index":0,"delta":{"content":"word )" +
                    std::to_string(i) + R"("}}]})");
  }
  lines.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":50000}})");
  lines.push_back("data: [DONE]");
  return lines;
}

std::vector<std::string> anthropic_lines() {
  std::vector<std::string> lines;
  // Two records open the message and its text block before the deltas, and two close it after
  // them.
  lines.reserve(kDeltas + 4);
  lines.push_back(R"(data: {"type":"message_start","message":{"model":"c","usage":{"input_tokens":10}}})");
  lines.push_back(R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < kDeltas; ++i) {
    lines.push_back(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                    std::to_string(i) + R"("}})");
  }
  lines.push_back(R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50000}})");
  lines.push_back(R"(data: {"type":"message_stop"})");
  return lines;
}

std::vector<std::string> ollama_lines() {
  std::vector<std::string> lines;
  lines.reserve(kDeltas + 1);
  for (int i = 0; i < kDeltas; ++i) {
    // These lines are bare JSON objects without an event prefix, which is why the Ollama benchmark
    // passes a prefix of 0.
    lines.push_back(R"({"model":"llama","created_at":"2024-05-01T10:00:00.000000Z","message":{"role":"assistant",)"
                    R"("content":"word )" + std::to_string(i) + R"("},"done":false})");
  }
  // The last record has empty content and done set to true, and it carries the token counts.
  lines.push_back(R"({"model":"llama","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
                  R"("prompt_eval_count":10,"eval_count":50000})");
  return lines;
}

// `prefix`: the bytes before each line's JSON ("data:" of a server-sent
// event line), left out of the baseline's parse.
template <class Accumulator>
void accumulate(benchmark::State& state, const std::vector<std::string>& lines, std::size_t prefix = 5) {
  std::size_t delivered = 0;
  // The sink does no more than add up sizes, so the measured time is the accumulator's and not
  // that of a consumer storing the text. It captures delivered by reference, so the counter has to
  // outlive each accumulator built below.
  const run::TextSink sink = [&](std::string_view t) { delivered += t.size(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Construction and finish() both lie between t0 and t1, so the cost of setting up and of
    // building the reply counts as ours.
    Accumulator acc(sink);
    for (const auto& l : lines) {
      // A false result ends the feeding early, and finish() then decides whether the reply is
      // usable.
      if (!acc.line(l)) break;
    }
    auto reply = acc.finish();
    const auto t1 = Clock::now();
    if (!reply) state.SkipWithError("stream did not accumulate");
    benchmark::DoNotOptimize(reply);
    std::size_t parsed = 0;
    for (const auto& l : lines) {
      // The view skips the prefix without copying the line. substr throws when the prefix is
      // longer than the line, so each line must hold at least that many bytes.
      auto v = core::parse_json(std::string_view(l).substr(prefix));
      parsed += v ? 1 : 0;
    }
    const auto t2 = Clock::now();
    // Consuming the count keeps the compiler from discarding the baseline parse as dead work.
    benchmark::DoNotOptimize(parsed);
    report(state, seconds(t0, t1), seconds(t1, t2));
  }
}

void BM_OpenAiStream50kDeltasBesideParsingTheLines(benchmark::State& state) {
  // The lines are built before accumulate starts its loop, so generating them is not timed.
  accumulate<llm::toolcall::OpenAiStream>(state, openai_lines());
}

void BM_AnthropicStream50kDeltasBesideParsingTheLines(benchmark::State& state) {
  accumulate<llm::toolcall::AnthropicStream>(state, anthropic_lines());
}

void BM_OllamaStream50kDeltasBesideParsingTheLines(benchmark::State& state) {
  accumulate<llm::toolcall::OllamaStream>(state, ollama_lines(), 0);
}

void BM_Render200ToolsStrictBesideCopyingSchemas(benchmark::State& state) {
  std::vector<core::Tool> tools;
  for (int i = 0; i < 200; ++i) {
    core::Tool t("ns.tool_" + std::to_string(i));
    t.kind = core::ToolKind::Definition;
    t.tool_description = "Reads a thing";
    // Both the outer object and the nested one list their whole set of properties as required,
    // which strict function schemas for OpenAI demand. The nesting makes the renderer work below
    // the top level.
    t.input_schema = *core::parse_json(
        R"({"type":"object","properties":{"path":{"type":"string"},"opts":{"type":"object","properties":)"
        R"({"depth":{"type":"integer"}},"required":["depth"]}},"required":["path","opts"]})");
    tools.push_back(std::move(t));
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::size_t strict = 0;
    for (const auto& t : tools) {
      auto out = core::tool_schema::render_json(t, core::tool_schema::ToolProvider::OpenAiChat);
      // The conditional applies to the whole expression, and out is tested before it is
      // dereferenced, so a failed render counts as 0.
      strict += out && (*out)["function"]["strict"] == true ? 1 : 0;
    }
    const auto t1 = Clock::now();
    if (strict != tools.size()) state.SkipWithError("a tool did not render strict");
    std::size_t copied = 0;
    for (const auto& t : tools) {
      // This copy is the baseline: the least work a renderer returning its own schema would do.
      core::Json copy = *t.input_schema;
      copied += copy.size();
      benchmark::DoNotOptimize(copy);
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(copied);
    report(state, seconds(t0, t1), seconds(t1, t2));
  }
}

}  // namespace

// The iteration counts are fixed, so the library does not search for one by repeating these long
// runs.
BENCHMARK(BM_OpenAiStream50kDeltasBesideParsingTheLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnthropicStream50kDeltasBesideParsingTheLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OllamaStream50kDeltasBesideParsingTheLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Render200ToolsStrictBesideCopyingSchemas)->Unit(benchmark::kMillisecond)->Iterations(20);
