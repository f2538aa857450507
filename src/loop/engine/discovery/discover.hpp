#pragma once
// The discovery leg: once per analysis pass a language model sees the pass's
// deterministic findings, a bounded bundle of evidence from the memory and
// the reviewer's recent decisions, and may propose findings the analyzers
// cannot see. Every draft must cite the bundle, aim at a memory, query or
// tool target, be grounded in what it cites and survive an adversarial
// verification before it is stamped. The leg never fails the pass: a model
// or substrate failure costs only its own output, and the funnel counters
// say what happened.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm_backend.hpp"
#include "llm/protocol/draft.hpp"
#include "llm/protocol/reply.hpp"
#include "llm/protocol/request.hpp"
#include "loop/decide/decider.hpp"
#include "loop/engine/discovery/evidence.hpp"
#include "loop/engine/run_result.hpp"
#include "loop/engine/stamp.hpp"
#include "loop/records/policy.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

// What the leg borrows of the engine for one call.
struct DiscoveryLegs {
  const llm::LlmBackend& llm;
  const llm::LlmBackend* ground_llm = nullptr;  // none: the main backend grounds
  const Decider* decider = nullptr;
  const Policy& policy;
};

// One draft that passed validation; later steps name it by its position.
struct ValidatedDraft {
  std::optional<ResolvedProposal> proposal;
  llm::protocol::LlmDraft draft;
  std::string target;               // "<scheme>:<rest>" as parsed
  std::vector<std::string> cited;   // resolved hashes, each once, in citation order
};

// A draft judged by a calibrated decision model.
struct DecidedDraft {
  JudgedBy judged_by;
  double sound = 0.0;
  bool grounded = false;
};

// The reviewer's recent decisions on model findings, newest first: what was
// approved (or applied, or rolled back) and what was rejected, 20 each.
struct LlmHistory {
  std::vector<std::string> approved;
  std::vector<std::string> rejected;
};
LlmHistory llm_history(const Substrate& substrate);

// Asks a calibrated decision model, per draft, whether its evidence holds
// the premise and whether it is sound. Answers for every draft or declines
// (none): no decider, an uncalibrated backend or answer, a failed ask, or no
// answer to the soundness question.
std::optional<std::map<std::size_t, DecidedDraft>> decide_ground_verify(
    const Decider* decider, std::span<const ValidatedDraft> drafts,
    std::span<const llm::protocol::GroundItem> items);

// An existing lesson on the same subject that a proposed lesson repeats:
// cosine of embeddings (0.9 and above) when the memory embeds, else Jaccard
// of words (0.6 and above). Best first, at most 8.
std::vector<NearDuplicate> near_duplicates_of(const SubstrateRead& substrate, const ResolvedProposal& proposal);

// Grounding, verification, acceptance and stamping of validated drafts.
std::vector<Recommendation> verify_drafts(const DiscoveryLegs& legs, std::vector<ValidatedDraft> drafts,
                                          const EvidenceBundle& bundle, const std::optional<MetricSnapshot>& metric,
                                          const std::vector<std::string>& namespaces, std::int64_t now_ms,
                                          LlmFunnel& funnel, const SubstrateRead& substrate);

// The whole leg; `findings` are the pass's deterministic recommendations.
std::vector<Recommendation> run_discovery(const DiscoveryLegs& legs, const Substrate& substrate,
                                     const std::vector<Recommendation>& findings, const GrainQuery& since,
                                     const std::vector<std::string>& namespaces, std::int64_t now_ms,
                                     LlmFunnel& funnel);

}  // namespace kelno::loop
