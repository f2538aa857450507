#pragma once
// Diversity by maximal marginal relevance: the answer is built one grain at
// a time, each pick maximising
//
//   lambda * sim(candidate, query) - (1 - lambda) * max sim(candidate, picked)
//
// with similarities 1 - cosine distance of stored embeddings. Candidates
// without an embedding follow the picks, in fused order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/recall/fusion.hpp"

namespace kelno::store {

struct SeqPairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
    const auto a = static_cast<std::uint64_t>(p.first);
    const auto b = static_cast<std::uint64_t>(p.second);
    return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^ (b + 0x7f4a7c159e3779b9ULL + (a << 6)));
  }
};

// Sequence number -> similarity to the query.
using RelevanceMap = std::unordered_map<std::int64_t, float>;
// (lower seq, higher seq) -> similarity of the two grains.
using PairSimilarity =
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, float, SeqPairHash>;

// The pool entries, in fused order, that have a relevance entry.
std::vector<std::int64_t> mmr_candidates(std::span<const std::int64_t> pool,
                                         const RelevanceMap& relevance);

// The answer's sequence numbers (at most k): with fewer than two candidates
// the pool in fused order; otherwise the MMR picks among the candidates,
// then the rest of the pool in fused order. `lambda` is clamped to [0, 1].
std::vector<std::int64_t> mmr_select(std::span<const std::int64_t> pool,
                                     const RelevanceMap& relevance, const PairSimilarity& pairs,
                                     float lambda, std::size_t k);

// Scores each answered sequence number with its fused score / norm (0.0 for
// one the fused list does not hold).
std::vector<RankedHit> score_by_fusion(std::span<const std::int64_t> answer, const Fused& fused);

}  // namespace kelno::store
