// Whole model replies: the loop protocol's four readers and its probe, the
// fact extractor with its fence stripping, and the three providers' tool
// call replies read from the same text. What a protocol reader takes,
// written back as the list it came in, reads to the same results; an
// extracted fact is trimmed, never empty, with a confidence in 0..1; a fence
// is cut from within the reply, and a probe's model name reads back the same.
// What the readers read is written down for each kept input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "llm/extract/extract.hpp"
#include "llm/extract/strip_fence.hpp"
#include "llm/protocol/reply.hpp"
#include "llm/toolcall/replies.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

bool trimmed_and_set(const std::string& text) {
  return !text.empty() && core::trim_white_space(text).size() == text.size();
}

void check_protocol(std::string_view reply) {
  const auto ground = llm::protocol::parse_ground(reply);
  const auto verify = llm::protocol::parse_verify(reply);
  const auto enrich = llm::protocol::parse_enrich(reply);
  (void)llm::protocol::parse_discover(reply);
  if (!ground.empty()) {
    core::Json results = core::Json::array();
    for (const auto& g : ground) results.push_back({{"id", g.id}, {"supported", g.supported}, {"reason", g.reason}});
    FUZZ_CHECK(llm::protocol::parse_ground(core::write_sorted(core::Json{{"results", results}})) == ground);
  }
  if (!verify.empty()) {
    core::Json results = core::Json::array();
    for (const auto& v : verify)
      results.push_back({{"id", v.id}, {"keep", v.keep}, {"confidence", v.confidence}, {"reason", v.reason}});
    FUZZ_CHECK(llm::protocol::parse_verify(core::write_sorted(core::Json{{"results", results}})) == verify);
  }
  if (!enrich.empty()) {
    core::Json notes = core::Json::array();
    for (const auto& n : enrich) notes.push_back({{"target", n.target}, {"guidance", n.guidance}});
    FUZZ_CHECK(llm::protocol::parse_enrich(core::write_sorted(core::Json{{"notes", notes}})) == enrich);
  }
  if (const auto model = llm::protocol::read_probe_reply(reply)) {
    const auto again = llm::protocol::read_probe_reply(core::write_sorted(core::Json{{"model", *model}}));
    FUZZ_CHECK(again.has_value() && *again == *model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto reply = fuzz::as_text(data, size);
  check_protocol(reply);
  const auto facts = llm::extract::parse_extract(reply);
  FUZZ_CHECK(facts.size() <= llm::extract::kMaxFacts);
  for (const auto& f : facts) {
    FUZZ_CHECK(trimmed_and_set(f.subject) && trimmed_and_set(f.relation) && trimmed_and_set(f.object));
    FUZZ_CHECK(f.confidence >= 0.0 && f.confidence <= 1.0);
  }
  std::string read = "ground";
  for (const auto& g : llm::protocol::parse_ground(reply)) read += " " + std::to_string(g.id) + (g.supported ? "+" : "-") + g.reason;
  read += "; verify";
  for (const auto& v : llm::protocol::parse_verify(reply))
    read += " " + std::to_string(v.id) + (v.keep ? "+" : "-") + std::to_string(v.confidence) + v.reason;
  read += "; enrich";
  for (const auto& n : llm::protocol::parse_enrich(reply)) read += " " + n.target + ":" + n.guidance;
  read += "; facts";
  for (const auto& f : facts) read += " " + f.subject + "|" + f.relation + "|" + f.object + "|" + std::to_string(f.confidence);
  const auto probe = llm::protocol::read_probe_reply(reply);
  read += "; probe " + (probe ? *probe : std::string("-"));
  fuzz::answer(read);
  const auto unfenced = llm::extract::strip_fence(reply);
  FUZZ_CHECK(unfenced.size() <= reply.size());
  FUZZ_CHECK(unfenced.empty() || (unfenced.data() >= reply.data() &&
                                  unfenced.data() + unfenced.size() <= reply.data() + reply.size()));
  if (const auto tree = core::parse_json(unfenced, core::DuplicateKeys::KeepLast)) {
    (void)llm::toolcall::map_anthropic_reply(*tree);
    (void)llm::toolcall::map_openai_reply(*tree);
    (void)llm::toolcall::map_ollama_reply(*tree);
  }
  (void)llm::toolcall::args_pair(std::string(reply));
  return 0;
}
