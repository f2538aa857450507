/*
 * Reorders a fused pool so that near-duplicates do not crowd the answer. mmr_select takes the pool
 * entries that mmr_candidates finds a relevance for, picks among them one by one, and fills up
 * from the rest of the pool. score_by_fusion then gives the chosen order its scores, taken from
 * the fused list and not from the picking.
 */
#include "store/recall/mmr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace kelno::store {

std::vector<std::int64_t> mmr_candidates(std::span<const std::int64_t> pool,
                                         const RelevanceMap& relevance) {
  std::vector<std::int64_t> out;
  for (std::int64_t seq : pool) {
    if (relevance.contains(seq)) out.push_back(seq);
  }
  return out;
}

std::vector<std::int64_t> mmr_select(std::span<const std::int64_t> pool,
                                     const RelevanceMap& relevance, const PairSimilarity& pairs,
                                     float lambda, std::size_t k) {
  std::vector<std::int64_t> candidates = mmr_candidates(pool, relevance);
  // With one candidate or none there is nothing to trade off, so the head of the pool is the
  // answer, entries without a relevance included.
  if (candidates.size() < 2) {
    const std::size_t n = std::min(k, pool.size());
    return {pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  const float lam = std::clamp(lambda, 0.0F, 1.0F);
  const float rest = 1.0F - lam;
  // The map holds each pair once, lower seq first, so the arguments are put in that order before
  // the lookup. A pair it lacks counts as wholly unalike.
  auto similarity = [&](std::int64_t a, std::int64_t b) -> float {
    if (a == b) return 1.0F;
    auto it = pairs.find({std::min(a, b), std::max(a, b)});
    return it == pairs.end() ? 0.0F : it->second;
  };

  const std::size_t n = std::min(k, candidates.size());
  std::vector<std::int64_t> selected;
  selected.reserve(std::min(k, pool.size()));
  std::vector<std::int64_t> remaining = std::move(candidates);
  // With lambda 0.5, relevances A 0.9, B 0.8, C 0.5 and only A and B alike at 0.9, A wins first
  // with 0.45. Then B scores 0.40 - 0.45 = -0.05 and C 0.25, so C goes before B.
  while (selected.size() < n && !remaining.empty()) {
    std::size_t winner = 0;
    float best = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      const std::int64_t c = remaining[i];
      auto rel_it = relevance.find(c);
      const float rel = rel_it == relevance.end() ? 0.0F : rel_it->second;
      // Starting at 0 means that a negative similarity to a pick earns a candidate no bonus.
      float red = 0.0F;
      for (std::int64_t s : selected) {
        const float sim = similarity(c, s);
        if (!std::isnan(sim)) red = std::max(red, sim);
      }
      const float score = lam * rel - rest * red;
      // Strictly greater: the earlier candidate in fused order wins a tie,
      // and when nothing beats the start value the first one wins.
      if (score > best) {
        best = score;
        winner = i;
      }
    }
    selected.push_back(remaining[winner]);
    // Erasing in place keeps the others in fused order, on which the tie rule above depends.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(winner));
  }

  // Seeded with the picks, so that neither a pick nor a repeated pool entry is appended again.
  std::unordered_set<std::int64_t> taken(selected.begin(), selected.end());
  for (std::int64_t seq : pool) {
    if (selected.size() >= k) break;
    if (taken.insert(seq).second) selected.push_back(seq);
  }
  if (selected.size() > k) selected.resize(k);
  return selected;
}

// The order of `answer` is kept, so after a diversified pick the scores need not descend. A fused
// score of 0.02 under a norm of 0.04 becomes 0.5.
std::vector<RankedHit> score_by_fusion(std::span<const std::int64_t> answer, const Fused& fused) {
  std::unordered_map<std::int64_t, double> by_seq;
  by_seq.reserve(fused.list.size());
  for (const FusedEntry& e : fused.list) by_seq.emplace(e.seq, e.score);
  std::vector<RankedHit> hits;
  hits.reserve(answer.size());
  for (std::int64_t seq : answer) {
    auto it = by_seq.find(seq);
    const double score = it == by_seq.end() ? 0.0 : it->second / fused.norm;
    hits.push_back({seq, static_cast<float>(score)});
  }
  return hits;
}

}  // namespace kelno::store
