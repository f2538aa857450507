#pragma once
// Streamed replies assembled line by line. Each accumulator takes the body's
// lines in order, hands reply text to the sink the moment its line has been
// parsed, and at the end gives the same ToolCallResponse a blocking call
// would have given: tool calls, stop reason, token counts and the served
// model. A stream that ends without token counts is a failed call.
//
// line() returns false to stop reading: at the stream's end marker, or at
// the first failure (kept in error()).
//
// The chunks that carry reply text are read by a scan (chunk_scan.hpp);
// every other chunk, and any the scan declines, is parsed whole. Both give
// the same reply.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "llm/toolcall/chunk_scan.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm::toolcall {

class OpenAiStream {
 public:
  explicit OpenAiStream(const run::TextSink& sink);
  bool line(std::string_view line);
  const std::optional<run::ToolCallError>& error() const { return error_; }
  run::ToolCallResult finish();

 private:
  struct Slot {
    std::string id, name, arguments;
  };
  // A text delta read by the scan; false when the chunk is to be parsed.
  bool scanned(std::string_view data);
  const run::TextSink& sink_;
  ChunkScan scan_;
  std::optional<run::ToolCallError> error_;
  std::string text_;
  std::map<std::uint64_t, Slot> slots_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> model_;
  bool usage_seen_ = false;
  std::uint64_t input_ = 0, output_ = 0;
  std::optional<std::uint64_t> cached_;
};

class AnthropicStream {
 public:
  explicit AnthropicStream(const run::TextSink& sink);
  bool line(std::string_view line);
  const std::optional<run::ToolCallError>& error() const { return error_; }
  run::ToolCallResult finish();

 private:
  struct Block {
    std::string type, id, name, text, input_json, thinking, signature;
    std::optional<core::Json> start;
  };
  bool event(const core::Json& e);
  // A text delta read by the scan; false when the event is to be parsed.
  bool scanned(std::string_view data);
  const run::TextSink& sink_;
  ChunkScan scan_;
  std::optional<run::ToolCallError> error_;
  std::map<std::uint64_t, Block> blocks_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> model_;
  bool usage_seen_ = false;
  std::uint64_t input_ = 0, output_ = 0;
  std::optional<std::uint64_t> cached_;
};

class OllamaStream {
 public:
  explicit OllamaStream(const run::TextSink& sink);
  bool line(std::string_view line);
  const std::optional<run::ToolCallError>& error() const { return error_; }
  run::ToolCallResult finish();

 private:
  // A text chunk read by the scan; false when the chunk is to be parsed.
  bool scanned(std::string_view line);
  const run::TextSink& sink_;
  ChunkScan scan_;
  std::optional<run::ToolCallError> error_;
  std::string text_;
  std::vector<run::ToolCallOut> calls_;
  std::optional<std::string> model_;
  bool done_ = false;
  std::optional<std::string> done_reason_;
  std::optional<std::uint64_t> input_, output_;
};

}  // namespace kelno::llm::toolcall
