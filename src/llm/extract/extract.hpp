#pragma once
// Facts distilled from raw text by a model, for remember: one extraction
// request, cleaned and bounded replies, a confidence floor, and an optional
// entailment pass in which a second model must confirm each fact against
// the source (the proposer never scores its own facts).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_backend.hpp"

namespace kelno::llm::extract {

inline constexpr std::size_t kMaxFacts = 64;
inline constexpr double kDefaultConfidence = 0.8;

struct ExtractedFact {
  std::string subject;   // trimmed, never empty
  std::string relation;  // trimmed, never empty
  std::string object;    // trimmed, never empty
  double confidence;     // in [0, 1]
};

struct ExtractOutcome {
  std::vector<ExtractedFact> facts;
  std::size_t proposed = 0;  // what the extractor yielded, before floor and grounding
  bool grounded = false;     // a grounder was given
};

std::string_view extraction_instruction();
std::string_view entailment_instruction();

// The extraction request text: {"content","instructions","loop":1,"op":"extract"}.
std::string extract_request(std::string_view content, std::optional<std::string_view> hint);

// At most 64 facts from a reply; an unreadable reply yields none.
std::vector<ExtractedFact> parse_extract(std::string_view reply);

std::expected<std::vector<ExtractedFact>, LoopError> extract_facts(const LlmBackend& model, std::string_view content,
                                                                    std::optional<std::string_view> hint);

// One verdict per fact, true when the grounder supports it. No facts, no
// question.
std::expected<std::vector<bool>, LoopError> ground_facts(const LlmBackend& grounder, std::string_view source_hash,
                                                         std::string_view content,
                                                         const std::vector<ExtractedFact>& facts);

std::expected<ExtractOutcome, LoopError> extract_pipeline(const LlmBackend& extractor, const LlmBackend* grounder,
                                                          std::string_view source_hash, double min_confidence,
                                                          std::string_view content,
                                                          std::optional<std::string_view> hint);

}  // namespace kelno::llm::extract
