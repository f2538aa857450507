// Whole model replies: the loop protocol's four readers and its probe, the
// fact extractor with its fence stripping, and the three providers' tool
// call replies read from the same text.
#include <cstddef>
#include <cstdint>

#include "core/json/json_reader.hpp"
#include "llm/extract/extract.hpp"
#include "llm/extract/strip_fence.hpp"
#include "llm/protocol/reply.hpp"
#include "llm/toolcall/replies.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto reply = fuzz::as_text(data, size);
  (void)llm::protocol::parse_discover(reply);
  (void)llm::protocol::parse_ground(reply);
  (void)llm::protocol::parse_verify(reply);
  (void)llm::protocol::parse_enrich(reply);
  (void)llm::protocol::read_probe_reply(reply);
  FUZZ_CHECK(llm::extract::parse_extract(reply).size() <= 64);
  const auto unfenced = llm::extract::strip_fence(reply);
  FUZZ_CHECK(unfenced.size() <= reply.size());
  if (const auto tree = core::parse_json(unfenced, core::DuplicateKeys::KeepLast)) {
    (void)llm::toolcall::map_anthropic_reply(*tree);
    (void)llm::toolcall::map_openai_reply(*tree);
    (void)llm::toolcall::map_ollama_reply(*tree);
  }
  (void)llm::toolcall::args_pair(std::string(reply));
  return 0;
}
