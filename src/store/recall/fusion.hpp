#pragma once
// Reciprocal-rank fusion of the legs of hybrid recall. Each leg is a list of
// grain sequence numbers, best first; position i (from 0) of any list adds
// 1 / (60 + i) to its sequence number. The fused list is ordered by fused
// score, highest first, ties going to the higher (newer) sequence number.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelno::store {

struct FusedEntry {
  std::int64_t seq = 0;
  double score = 0.0;
};

// One entry of a final ranking: a sequence number and its score in [0, 1].
struct RankedHit {
  std::int64_t seq = 0;
  float score = 0.0F;
  friend bool operator==(const RankedHit&, const RankedHit&) = default;
};

struct Fused {
  std::vector<FusedEntry> list;
  // The top fused score when positive, else 1.0; fused scores are divided
  // by it so that the best candidate scores 1.0.
  double norm = 1.0;
};

inline constexpr double kRrfOffset = 60.0;

// Fuses `lists` in the given order (the order of the additions is part of
// the result: it decides exact ties). A sequence number twice in one list
// gets both contributions.
Fused fuse_reciprocal_rank(std::span<const std::vector<std::int64_t>> lists);

// The first min(k, size) fused entries, each scored fused / norm.
std::vector<RankedHit> fusion_order(const Fused& fused, std::size_t k);

// How many candidates each leg asks for: max(k, 64) when a rerank or
// diversity step needs a wider pool, else 2k (saturating).
std::size_t leg_depth(std::size_t k, bool wide_pool);

// The candidate pool handed to reranking and diversity: the first
// min(max(k, 64), size) sequence numbers of the fused list.
std::vector<std::int64_t> candidate_pool(const Fused& fused, std::size_t k);

}  // namespace kelno::store
