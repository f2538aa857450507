#pragma once
// Assembly judge: asks a decision backend, for every candidate of one
// ASSEMBLE source, how relevant it is to the source's query and whether a
// one-line summary would lose a detail the query needs. Candidates are
// packed into as few requests as the size limit allows; a judgment covers
// every candidate or fails as a whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decide/decision_backend.hpp"

namespace kelno::cal {

inline constexpr std::size_t kJudgeChunkBytes = 112000;
inline constexpr std::size_t kJudgeCandidateChars = 600;

struct Judgment {
  float relevance = 0.0F;  // score / 3
  float verbatim = 0.0F;
};

struct JudgeProvenance {
  std::string providers;  // distinct, first-seen order, joined by ","
  std::string models;
  std::uint64_t latency_ms = 0;
  std::uint32_t requests = 0;
  bool calibrated = true;  // every decision calibrated (also when none)
};

struct Judgments {
  std::vector<Judgment> judgments;  // one per candidate, candidate order
  JudgeProvenance provenance;
};

// The longest prefix of at most `n` Unicode scalar values; never cuts
// inside a character.
std::string_view cap_chars(std::string_view text, std::size_t n);

// The requests in order, each with the position of its first candidate.
std::vector<std::pair<core::decide::DecideRequest, std::size_t>> disclosure_requests(
    std::string_view query, const std::vector<std::string>& candidates);

// The requests go one after another and carry no deadline: each waits as
// long as the backend's own limit allows.
core::decide::DecideResult<Judgments> judge_candidates(const core::decide::DecisionBackend& backend,
                                                       std::string_view query,
                                                       const std::vector<std::string>& candidates);

}  // namespace kelno::cal
