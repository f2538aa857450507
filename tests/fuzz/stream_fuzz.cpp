// Streamed model replies: the body's bytes cut into lines as they arrive
// (in pieces of a size the input picks) and each line handed to the
// accumulator of the provider the input picks. Every line's payload is also
// checked by the chunk scan against the strict reader: a text the scan
// vouches for must read, and hold at each path what the scan found there.
// The text shown from each kept input is written down.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "llm/http/transport.hpp"
#include "llm/json_path.hpp"
#include "llm/toolcall/chunk_scan.hpp"
#include "llm/toolcall/stream_accumulators.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

constexpr std::array<std::string_view, 6> kPaths = {"/choices/0/delta/content", "/type", "/delta/text",
                                                    "/message/content", "/usage/output_tokens", "/done"};
constexpr std::array<std::size_t, 3> kVarying = {0, 2, 3};

llm::toolcall::ScannedKind kind_of(const core::Json& value) {
  if (value.is_null()) return llm::toolcall::ScannedKind::Null;
  if (value.is_boolean()) return llm::toolcall::ScannedKind::Boolean;
  if (value.is_number()) return llm::toolcall::ScannedKind::Number;
  if (value.is_string()) return llm::toolcall::ScannedKind::String;
  if (value.is_array()) return llm::toolcall::ScannedKind::Array;
  return llm::toolcall::ScannedKind::Object;
}

void check_scan(llm::toolcall::ChunkScan& scan, std::string_view line) {
  if (line.starts_with("data:")) line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (!scan.scan(line)) return;
  const auto tree = core::parse_json(line, core::DuplicateKeys::Refuse);
  FUZZ_CHECK(tree.has_value());
  for (std::size_t i = 0; i < kPaths.size(); ++i) {
    const core::Json* expected = llm::find_path(*tree, kPaths[i]);
    const auto& found = scan.found(i);
    FUZZ_CHECK(found.has_value() == (expected != nullptr));
    if (!found) continue;
    FUZZ_CHECK(found->kind == kind_of(*expected));
    if (found->kind == llm::toolcall::ScannedKind::String) FUZZ_CHECK(found->text() == expected->get<std::string>());
  }
}

template <class Stream>
void run_stream(std::string_view body, std::size_t piece) {
  std::string shown;
  const run::TextSink sink = [&](std::string_view text) {
    if (shown.size() < 65536) shown.append(text);
  };
  Stream stream(sink);
  llm::toolcall::ChunkScan scan(kPaths, kVarying);
  bool open = true;
  llm::http::LineSplitter lines(
      [&](std::string_view line) {
        check_scan(scan, line);
        open = stream.line(line);
        return open;
      },
      1 << 16);
  auto step = llm::http::LineSplitter::Step::More;
  for (std::size_t at = 0; at < body.size() && step == llm::http::LineSplitter::Step::More; at += piece)
    step = lines.feed(body.substr(at, piece));
  if (step == llm::http::LineSplitter::Step::More) (void)lines.finish();
  (void)stream.finish();
  fuzz::answer("shown " + shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[1] % 64;
  const auto body = fuzz::as_text(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0: run_stream<llm::toolcall::OpenAiStream>(body, piece); break;
    case 1: run_stream<llm::toolcall::AnthropicStream>(body, piece); break;
    default: run_stream<llm::toolcall::OllamaStream>(body, piece); break;
  }
  return 0;
}
