// The entailment pass of extraction: every fact becomes one claim against
// the whole source text, and only facts the grounder positively supports
// survive. Results for ids that do not exist are ignored, and no result can
// take support back.
#include "core/result.hpp"
#include "llm/extract/extract.hpp"
#include "llm/extract/strip_fence.hpp"
#include "llm/protocol/reply.hpp"
#include "llm/protocol/request.hpp"

namespace kelno::llm::extract {

std::expected<std::vector<bool>, LoopError> ground_facts(const LlmBackend& grounder, std::string_view source_hash,
                                                         std::string_view content,
                                                         const std::vector<ExtractedFact>& facts) {
  if (facts.empty()) return std::vector<bool>{};
  protocol::GroundRequest request;
  request.instructions = std::string(entailment_instruction());
  request.claims.reserve(facts.size());
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const ExtractedFact& f = facts[i];
    request.claims.push_back(protocol::GroundItem{
        i, f.subject + " " + f.relation + " " + f.object,
        {protocol::EvidenceItem{"e1", std::string(source_hash), "event", std::string(content)}}});
  }
  KELNO_TRY(std::string reply, grounder.complete(protocol::write_request(request)));
  std::vector<bool> verdicts(facts.size(), false);
  for (const protocol::GroundResult& r : protocol::parse_ground(strip_fence(reply))) {
    if (r.supported && r.id < facts.size()) verdicts[r.id] = true;
  }
  return verdicts;
}

}  // namespace kelno::llm::extract
