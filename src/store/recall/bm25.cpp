#include "store/recall/bm25.hpp"

#include <algorithm>
#include <cmath>

namespace kelno::store {

Bm25Stats bm25_stats(std::int64_t doc_count, std::int64_t total_len) {
  Bm25Stats stats;
  stats.n = static_cast<double>(std::max<std::int64_t>(doc_count, 1));
  if (doc_count > 0) {
    stats.avgdl = std::max(static_cast<double>(total_len) / static_cast<double>(doc_count), 1.0);
  }
  return stats;
}

double bm25_idf(double n, std::size_t df) {
  const double d = static_cast<double>(df);
  return std::log((n - d + 0.5) / (d + 0.5) + 1.0);
}

double bm25_weight(std::int64_t tf, std::int64_t len, double idf, double avgdl) {
  const double f = static_cast<double>(tf);
  // Written with the literal constants so that scores are bit-for-bit the
  // same wherever they are computed.
  return f * 2.2 * idf / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(len) / avgdl));
}

bool ranks_before(const ScoredSeq& a, const ScoredSeq& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.seq > b.seq;
}

void sort_scored(std::vector<ScoredSeq>& scored) { std::sort(scored.begin(), scored.end(), ranks_before); }

void sort_scored_prefix(std::vector<ScoredSeq>& scored, std::size_t n) {
  if (n >= scored.size()) {
    sort_scored(scored);
    return;
  }
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), ranks_before);
}

std::vector<ScoredSeq> bm25_rank(std::span<const std::string> query_tokens,
                                 const Bm25Postings& postings, const Bm25Stats& stats) {
  std::vector<ScoredSeq> ranked = bm25_scores(query_tokens, postings, stats);
  sort_scored(ranked);
  return ranked;
}

std::vector<ScoredSeq> bm25_scores(std::span<const std::string> query_tokens, const Bm25Postings& postings,
                                   const Bm25Stats& stats) {
  std::size_t total = 0;
  for (const auto& [term, list] : postings) total += list.size();
  std::unordered_map<std::int64_t, double> scores;
  scores.reserve(total);
  for (const std::string& token : query_tokens) {
    auto it = postings.find(token);
    if (it == postings.end() || it->second.empty()) continue;
    const double idf = bm25_idf(stats.n, it->second.size());
    for (const Bm25Posting& p : it->second) {
      scores[p.seq] += bm25_weight(p.tf, p.len, idf, stats.avgdl);
    }
  }
  std::vector<ScoredSeq> ranked;
  ranked.reserve(scores.size());
  for (const auto& [seq, score] : scores) ranked.push_back({seq, score});
  return ranked;
}

}  // namespace kelno::store
