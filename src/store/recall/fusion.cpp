/*
 * Merges ranked lists of sequence numbers into one ranking by position, then cuts it either into
 * hits with normalized scores or into a pool of bare numbers.
 */
#include "store/recall/fusion.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kelno::store {

namespace {
constexpr std::size_t kMinPool = 64;
}

Fused fuse_reciprocal_rank(std::span<const std::vector<std::int64_t>> lists) {
  std::unordered_map<std::int64_t, double> scores;
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Positions count from 0 and the terms add up, so an entry first in two lists scores 2 /
      // kRrfOffset.
      scores[list[i]] += 1.0 / (kRrfOffset + static_cast<double>(i));
    }
  }
  Fused out;
  out.list.reserve(scores.size());
  for (const auto& [seq, score] : scores) out.list.push_back({seq, score});
  // Fused scores are sums of positive finite terms, so `>` is a strict weak
  // order here.
  std::sort(out.list.begin(), out.list.end(), [](const FusedEntry& a, const FusedEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    // Ties go to the larger sequence number, which keeps the result independent of the hash map's
    // iteration order.
    return a.seq > b.seq;
  });
  if (!out.list.empty() && out.list.front().score > 0.0) out.norm = out.list.front().score;
  return out;
}

std::vector<RankedHit> fusion_order(const Fused& fused, std::size_t k) {
  const std::size_t n = std::min(k, fused.list.size());
  std::vector<RankedHit> hits;
  hits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by the top score gives the best hit 1.0.
    hits.push_back({fused.list[i].seq, static_cast<float>(fused.list[i].score / fused.norm)});
  }
  return hits;
}

std::size_t leg_depth(std::size_t k, bool wide_pool) {
  if (wide_pool) return std::max(k, kMinPool);
  // Doubling would wrap here, so the depth saturates instead.
  if (k > std::numeric_limits<std::size_t>::max() / 2) return std::numeric_limits<std::size_t>::max();
  return 2 * k;
}

std::vector<std::int64_t> candidate_pool(const Fused& fused, std::size_t k) {
  // For k = 10, 200 fused entries give a pool of 64, and 30 give 30.
  const std::size_t n = std::min(std::max(k, kMinPool), fused.list.size());
  std::vector<std::int64_t> pool;
  pool.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pool.push_back(fused.list[i].seq);
  return pool;
}

}  // namespace kelno::store
