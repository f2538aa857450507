#pragma once
// Turns a reranker's answer for the candidate pool into the final ranking.
// A failed rerank, or an answer of the wrong length, falls back to fusion
// order; neither is reported, because reranking is an optional refinement
// and recall fails open on it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "store/recall/fusion.hpp"

namespace kelno::store {

// Normalizes scores into [0, 1] over their finite range. Non-finite scores
// normalize to 0.0, or all to 1.0 when no score is finite; a zero or
// overflowing range gives every finite score 1.0.
std::vector<float> normalize_rerank_scores(std::span<const float> scores);

// The ranked hits of one rerank: the pool entries ordered by score (highest
// first; equal scores go to the lower, older sequence number; NaN after
// every number), normalized over the whole pool and cut to k. Falls back to
// fusion_order(fused, k) when `answer` failed or its length differs from the
// pool's.
std::vector<RankedHit> rank_by_rerank(std::span<const std::int64_t> pool,
                                      const core::Result<std::vector<float>>& answer,
                                      const Fused& fused, std::size_t k);

}  // namespace kelno::store
