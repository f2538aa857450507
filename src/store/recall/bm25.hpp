#pragma once
// BM25 scoring over the store's own postings (k1 = 1.2, b = 0.75):
//
//   idf(t)      = ln((N - df + 0.5) / (df + 0.5) + 1)
//   w(t, d)     = tf * (k1 + 1) * idf / (tf + k1 * (1 - b + b * len / avgdl))
//   score(d)    = sum over the query's tokens, duplicates included, of w
//
// N is the indexed document count (at least 1), avgdl the mean document
// length (at least 1.0), df the number of postings of the term in the
// searched namespaces. Results are ordered by score, highest first; equal
// scores go to the higher (newer) sequence number.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/large_blocks.hpp"

namespace kelno::store {


// A posting as scored. The term frequency and the length take 32 bits each:
// the engine writes neither past a few thousand, and a common word's list
// then takes two thirds of the room, so the posting cache holds half as
// many postings again within its bound. A stored value outside that range
// (only a damaged or foreign row holds one) is taken as the nearest value
// inside it, on every road a list is read by.
struct Bm25Posting {
  std::int64_t seq = 0;
  std::int32_t tf = 0;
  std::int32_t len = 1;  // raised to 1 when the stored length is below 1

  static constexpr Bm25Posting of(std::int64_t seq, std::int64_t tf, std::int64_t len) {
    return {seq, narrowed(tf), narrowed(len)};
  }

 private:
  static constexpr std::int32_t narrowed(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
};
static_assert(sizeof(Bm25Posting) == 16);

struct Bm25Stats {
  double n = 1.0;
  double avgdl = 1.0;
};

// Long lists are pages of their own (large_blocks.hpp): a list read for one
// search, or dropped from the cache, leaves no heap behind.
using PostingList = std::vector<Bm25Posting, LargeBlockAllocator<Bm25Posting>>;
using Bm25Postings = std::unordered_map<std::string, PostingList>;
// Seqs of a list kept beside it, ascending.
using SeqRun = std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>>;

struct ScoredSeq {
  std::int64_t seq = 0;
  double score = 0.0;
};

// N = max(doc_count, 1); avgdl = total_len / doc_count raised to 1.0, or 1.0
// for an empty index.
Bm25Stats bm25_stats(std::int64_t doc_count, std::int64_t total_len);

double bm25_idf(double n, std::size_t df);

double bm25_weight(std::int64_t tf, std::int64_t len, double idf, double avgdl);

// Scores every posting of the query's tokens (in query order, duplicates
// included) and returns the ranked list.
std::vector<ScoredSeq> bm25_rank(std::span<const std::string> query_tokens,
                                 const Bm25Postings& postings, const Bm25Stats& stats);

// The scores of every posting of the query's tokens, unordered.
std::vector<ScoredSeq> bm25_scores(std::span<const std::string> query_tokens, const Bm25Postings& postings,
                                   const Bm25Stats& stats);

// The same scores, bit for bit, from one list per query token: `by_token[i]`
// holds the postings of the i-th token (query order, a repeated token
// repeats its list; null or empty adds nothing). Each seq's weights are
// added in token order, as above. When the seqs are dense enough the sums
// go to an array indexed by seq instead of a hash map.
std::vector<ScoredSeq> bm25_scores_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats);

// The first min(n, count) entries of the order below over exactly the
// scores `bm25_scores_lists` gives, in that order, without ranking the
// rest; `more` tells whether other seqs have a score (true too when that
// was not looked into).
std::vector<ScoredSeq> bm25_top_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats,
                                      std::size_t n, bool& more);

// The same first `n` entries found by bounds: a list much longer than the
// query's others is looked up only at the seqs the others hold, when every
// seq outside them provably scores below the n-th. None when that cannot
// be shown (then the lists must be scored whole).
std::optional<std::vector<ScoredSeq>> bm25_top_pruned(std::span<const PostingList* const> by_token,
                                                      const Bm25Stats& stats, std::size_t n);

// Of distinct lists of these lengths, those the selection by bounds looks
// up only at the seqs the others hold (true at their positions): the
// longest, taken while they outweigh the rest by a share; none of one list
// alone, or of lists of like length.
std::vector<bool> bm25_long_lists(std::span<const std::size_t> lengths);

// A query position for the selection by bounds: `list` its postings, `df`
// the length of the whole list (its idf; 0 adds nothing), `is_long` whether
// it is only looked up. A long list may hold only its postings at the seqs
// the short lists hold (but all of those); it is then taken that its other
// postings are as the engine writes them: one a seq, a term frequency and a
// length of at least 0.
// Any weight of a posting whose term frequency and length are at least 0
// is below this times its idf.
inline constexpr double kBm25WeightBound = 2.2;

struct BoundedList {
  const PostingList* list = nullptr;
  std::size_t df = 0;
  bool is_long = false;
  // For a long list, a bound of its weights at an idf of 1: the general
  // one, or a closer one known of its postings.
  double unit_bound = kBm25WeightBound;
  // For a long list, the seqs (ascending) at which its term frequency may
  // pass 1, or null when that is not known. At any other seq its weight is
  // at most that of a term frequency of 1 in the same document: with most
  // documents holding a common word once, that bounds a candidate far more
  // closely than the list's largest weight.
  const SeqRun* repeated = nullptr;
};

// `bm25_top_pruned` with the long lists named: the same first `n` entries
// as the whole lists give, or none when the bounds cannot show them (or a
// position is out of line: a short list not whole, a list long at one
// position and short at another, no long or no short list).
// With `looked_up_at` (ascending), every long list that is not whole was
// looked up at those seqs alone: a candidate outside them is bounded by
// its other weights and what those lists could add, and the answer holds
// only when it stays below the n-th score.
std::optional<std::vector<ScoredSeq>> bm25_top_bounded(std::span<const BoundedList> by_token,
                                                       const Bm25Stats& stats, std::size_t n,
                                                       const std::vector<std::int64_t>* looked_up_at = nullptr);

// The candidates (seqs of the short lists, ascending) at which the long
// lists that are not whole (held empty, to be looked up) must be looked up
// for `bm25_top_bounded`: those that, with everything those lists could
// add, could still reach the n-th score the short lists and the whole long
// lists give. None when that cannot be told (fewer than n candidates, a
// position out of line, a short list with a weight below 0).
std::optional<std::vector<std::int64_t>> bm25_seqs_to_look_up(std::span<const BoundedList> by_token,
                                                              const Bm25Stats& stats, std::size_t n);

// Orders by score, highest first, then by seq, highest first. Scores that do
// not compare (NaN) sort after every number.
void sort_scored(std::vector<ScoredSeq>& scored);
// That order as a comparator.
bool ranks_before(const ScoredSeq& a, const ScoredSeq& b);

}  // namespace kelno::store
