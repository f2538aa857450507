/*
 * Orders a candidate pool by the reranker's raw scores, then rescales those scores to the range 0
 * to 1 and returns the first k. An unusable answer falls back to the fusion order.
 */
#include "store/recall/rerank_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelno::store {

// Min-max scaling over the finite scores: 2, 4, 3 become 0, 1, 0.5. With no finite score at all,
// every entry is 1.
std::vector<float> normalize_rerank_scores(std::span<const float> scores) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any_finite = false;
  for (float s : scores) {
    if (!std::isfinite(s)) continue;
    any_finite = true;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  std::vector<float> out(scores.size(), 1.0F);
  if (!any_finite) return out;
  const float range = hi - lo;
  // Besides equal scores, this catches a difference that overflows to infinity, which could not
  // serve as a divisor.
  const bool flat = range == 0.0F || !std::isfinite(range);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float s = scores[i];
    if (!std::isfinite(s)) {
      out[i] = 0.0F;
    } else if (flat) {
      out[i] = 1.0F;
    } else {
      out[i] = std::clamp((s - lo) / range, 0.0F, 1.0F);
    }
  }
  return out;
}

std::vector<RankedHit> rank_by_rerank(std::span<const std::int64_t> pool,
                                      const core::Result<std::vector<float>>& answer,
                                      const Fused& fused, std::size_t k) {
  if (fused.list.empty()) return {};
  if (!answer.has_value() || answer->size() != pool.size()) return fusion_order(fused, k);

  std::vector<RankedHit> pairs;
  pairs.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) pairs.push_back({pool[i], (*answer)[i]});
  std::sort(pairs.begin(), pairs.end(), [](const RankedHit& a, const RankedHit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    // NaN sorts last; comparing it directly would break the strict ordering std::sort requires.
    // Equal scores go by lower seq.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.seq < b.seq;
  });
  std::vector<float> raw;
  raw.reserve(pairs.size());
  for (const RankedHit& p : pairs) raw.push_back(p.score);
  // Scaled over the whole pool before the cut, so a hit's score does not depend on k.
  const std::vector<float> normalized = normalize_rerank_scores(raw);
  const std::size_t n = std::min(k, pairs.size());
  std::vector<RankedHit> hits;
  hits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) hits.push_back({pairs[i].seq, normalized[i]});
  return hits;
}

}  // namespace kelno::store
