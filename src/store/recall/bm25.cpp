#include "store/recall/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace kelno::store {

namespace {

// The array of sums is used while the seq range is at most this many times
// the posting count (plus a floor); a sparser query merges its lists, or
// sums in a hash map.
constexpr std::uint64_t kDenseSlack = 8;
constexpr std::uint64_t kDenseFloor = 4096;

// The reference order of additions: token by token in query order, each
// list in its own order, every seq starting from 0.0.
std::unordered_map<std::int64_t, double> hashed_sums(std::span<const PostingList* const> by_token,
                                                     const Bm25Stats& stats, std::size_t total) {
  std::unordered_map<std::int64_t, double> scores;
  scores.reserve(total);
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    const double idf = bm25_idf(stats.n, list->size());
    for (const Bm25Posting& p : *list) {
      scores[p.seq] += bm25_weight(p.tf, p.len, idf, stats.avgdl);
    }
  }
  return scores;
}

// Which scores a sink still takes: every one while `open`, otherwise those
// at or above `floor` (a score that does not compare is below it). Loops
// hold a copy, so that the test costs no reload between offers.
struct Gate {
  bool open = true;
  double floor = 0.0;
  bool passes(double score) const { return open || score >= floor; }
};

// Takes every score offered, in the order offered.
class AllScores {
 public:
  void reserve(std::size_t n) { out_.reserve(n); }
  static Gate gate() { return {}; }
  void offer(std::int64_t seq, double score) { out_.push_back({seq, score}); }
  std::vector<ScoredSeq> take() && { return std::move(out_); }

 private:
  std::vector<ScoredSeq> out_;
};

// Keeps the first `n` entries of the ranking order among the scores
// offered, as a heap whose front is the worst one kept. Once `n` are kept
// most offers lose to that one on the score alone, so the gate turns them
// away with one comparison; an equal score (decided by the seq) or a worst
// score that does not compare goes through the full order.
class TopScores {
 public:
  explicit TopScores(std::size_t n) : n_(n), gate_{n > 0, 0.0} {
    // Nothing is wanted at all: a floor no score reaches.
    if (n == 0) gate_.floor = std::numeric_limits<double>::quiet_NaN();
  }
  void reserve(std::size_t n) { heap_.reserve(std::min(n, n_)); }
  Gate gate() const { return gate_; }
  void offer(std::int64_t seq, double score) {
    if (n_ == 0) return;
    const ScoredSeq e{seq, score};
    if (heap_.size() < n_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
      if (heap_.size() == n_) refresh();
      return;
    }
    if (!ranks_before(e, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = e;
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    refresh();
  }
  std::vector<ScoredSeq> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  void refresh() {
    gate_.floor = heap_.front().score;
    gate_.open = std::isnan(gate_.floor);
  }

  std::size_t n_;
  Gate gate_;
  std::vector<ScoredSeq> heap_;
};

// Past this many lists a sparse query sums in the hash map rather than
// merging the lists.
constexpr std::size_t kMaxMergedLists = 16;

// Sparse lists, each in ascending seq order, merged: each seq's weights are
// added in token order from 0.0, as everywhere else, without a map entry a
// seq.
template <class Sink>
std::size_t merge_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats, Sink& sink) {
  struct Head {
    const Bm25Posting* at;
    const Bm25Posting* end;
    double idf;
  };
  std::vector<Head> heads;
  heads.reserve(by_token.size());
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    heads.push_back({list->data(), list->data() + list->size(), bm25_idf(stats.n, list->size())});
  }
  std::size_t count = 0;
  Gate gate = sink.gate();
  for (;;) {
    bool any = false;
    std::int64_t next = 0;
    for (const Head& h : heads) {
      if (h.at != h.end && (!any || h.at->seq < next)) {
        next = h.at->seq;
        any = true;
      }
    }
    if (!any) break;
    double sum = 0.0;
    for (Head& h : heads) {
      if (h.at != h.end && h.at->seq == next) {
        sum += bm25_weight(h.at->tf, h.at->len, h.idf, stats.avgdl);
        ++h.at;
      }
    }
    ++count;
    if (gate.passes(sum)) {
      sink.offer(next, sum);
      gate = sink.gate();
    }
  }
  return count;
}

// Offers every scored seq to `sink` once, with its sum, and answers how
// many there are.
template <class Sink>
std::size_t score_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats, Sink& sink) {
  std::size_t total = 0;
  std::size_t lists = 0;
  const PostingList* only = nullptr;
  bool ascending = true;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    ++lists;
    only = list;
    total += list->size();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::int64_t seq = (*list)[i].seq;
      if (i > 0 && seq <= last) ascending = false;
      last = seq;
      lo = std::min(lo, seq);
      hi = std::max(hi, seq);
    }
  }
  if (total == 0) return 0;
  if (lists == 1 && ascending) {
    // One list without a repeated seq: every sum is a single weight added
    // to 0.0, as below, and no seq needs gathering.
    const double idf = bm25_idf(stats.n, only->size());
    sink.reserve(only->size());
    Gate gate = sink.gate();
    for (const Bm25Posting& p : *only) {
      const double score = 0.0 + bm25_weight(p.tf, p.len, idf, stats.avgdl);
      if (gate.passes(score)) {
        sink.offer(p.seq, score);
        gate = sink.gate();
      }
    }
    return only->size();
  }
  // Offsets are taken in unsigned arithmetic, so any pair of seqs has a
  // well-defined distance.
  const std::uint64_t base = static_cast<std::uint64_t>(lo);
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - base;
  if (span >= kDenseSlack * static_cast<std::uint64_t>(total) + kDenseFloor) {
    sink.reserve(total);
    if (ascending && lists <= kMaxMergedLists) return merge_lists(by_token, stats, sink);
    const auto sums = hashed_sums(by_token, stats, total);
    Gate gate = sink.gate();
    for (const auto& [seq, score] : sums) {
      if (gate.passes(score)) {
        sink.offer(seq, score);
        gate = sink.gate();
      }
    }
    return sums.size();
  }
  const std::size_t width = static_cast<std::size_t>(span) + 1;
  // As long as the seqs the lists span: pages of their own past a few.
  std::vector<double, LargeBlockAllocator<double>> sums(width, 0.0);
  std::vector<std::uint8_t, LargeBlockAllocator<std::uint8_t>> scored(width, 0);
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    const double idf = bm25_idf(stats.n, list->size());
    for (const Bm25Posting& p : *list) {
      const std::size_t at = static_cast<std::size_t>(static_cast<std::uint64_t>(p.seq) - base);
      sums[at] += bm25_weight(p.tf, p.len, idf, stats.avgdl);
      scored[at] = 1;
    }
  }
  sink.reserve(std::min(total, width));
  const double* sum = sums.data();
  const std::uint8_t* flag = scored.data();
  std::size_t count = 0;
  for (std::size_t at = 0; at < width; ++at) count += flag[at];
  Gate gate = sink.gate();
  for (std::size_t at = 0; at < width; ++at) {
    // Both tests are taken without a branch between them: which seqs are
    // scored follows no pattern, while the gate mostly stays shut.
    if ((flag[at] != 0) & gate.passes(sum[at])) {
      sink.offer(static_cast<std::int64_t>(base + at), sum[at]);
      gate = sink.gate();
    }
  }
  return count;
}

// A list this many times longer than the rest of the query's lists
// together is scored only where the others match, when bounds allow.
constexpr std::size_t kPrunedShare = 4;

// True when the list's seqs ascend strictly.
bool ascends(const PostingList& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].seq <= list[i - 1].seq) return false;
  }
  return true;
}

// Whether (k1 + 1) * idf bounds every weight of a list, and its seqs
// ascend: with a term frequency and a length of at least 0 (and avgdl at
// least 1) the denominator exceeds the term frequency, so a weight stays
// below that. False when a seq or value is out of line or the idf is not
// positive.
bool weights_bounded(const PostingList& list, double idf) {
  if (!(idf > 0.0) || !std::isfinite(idf)) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Bm25Posting& p = list[i];
    if (p.tf < 0 || p.len < 0 || (i > 0 && p.seq <= list[i - 1].seq)) return false;
  }
  return true;
}

// Moves `at` forward to the first posting of `list` at or past `seq`:
// galloping, then a binary search in the bracket found.
std::size_t seek_seq(const PostingList& list, std::size_t at, std::int64_t seq) {
  std::size_t lo = at;
  std::size_t hi = at;
  std::size_t step = 1;
  while (hi < list.size() && list[hi].seq < seq) {
    lo = hi + 1;
    hi = std::min(list.size(), hi + step);
    step *= 2;
  }
  auto first = std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(lo),
                                list.begin() + static_cast<std::ptrdiff_t>(hi), seq,
                                [](const Bm25Posting& q, std::int64_t s) { return q.seq < s; });
  return static_cast<std::size_t>(first - list.begin());
}

}  // namespace

std::vector<bool> bm25_long_lists(std::span<const std::size_t> lengths) {
  std::vector<bool> is_long(lengths.size(), false);
  if (lengths.size() < 2) return is_long;
  std::vector<std::size_t> order(lengths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Longest first; of equal ones the earlier, so that the choice is one.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  // The long lists, taken while they outweigh the rest by the share.
  std::size_t rest = 0;
  for (std::size_t length : lengths) rest += length;
  std::size_t skipped = 0;
  for (std::size_t taken = 0; taken + 1 < order.size(); ++taken) {
    const std::size_t size = lengths[order[taken]];
    if (skipped + size < kPrunedShare * (rest - size)) break;
    skipped += size;
    rest -= size;
    is_long[order[taken]] = true;
  }
  return is_long;
}

std::optional<std::vector<ScoredSeq>> bm25_top_pruned(std::span<const PostingList* const> by_token,
                                                      const Bm25Stats& stats, std::size_t n) {
  std::vector<const PostingList*> distinct;
  std::vector<std::size_t> lengths;
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    if (std::find(distinct.begin(), distinct.end(), list) != distinct.end()) continue;
    distinct.push_back(list);
    lengths.push_back(list->size());
  }
  const std::vector<bool> is_long = bm25_long_lists(lengths);
  std::vector<BoundedList> positions;
  positions.reserve(by_token.size());
  for (const PostingList* list : by_token) {
    if (list == nullptr || list->empty()) continue;
    const auto at = static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), list) - distinct.begin());
    positions.push_back({list, list->size(), is_long[at]});
  }
  return bm25_top_bounded(positions, stats, n);
}

namespace {

// A query's positions made ready for the selection by bounds: one cursor a
// distinct list, moving only forward, so that candidates come in ascending
// seq order. None when a position is out of line (see bm25.hpp).
struct BoundedQuery {
  struct Cursor {
    const PostingList* list;
    double idf;
    bool is_long;
    double unit_bound;
    // Whether the list holds every one of its postings (a long list may
    // hold only those where it was looked up).
    bool whole;
    const SeqRun* repeated;
    std::size_t at = 0;
    std::size_t repeated_at = 0;
  };
  std::vector<Cursor> cursors;
  // Each position's cursor, in query order.
  std::vector<std::size_t> positions;
  // What the long positions add at most, with a margin for the rounding of
  // the weights and of their sum.
  double bound = 0.0;
  // Whether every short list's weights are at least 0, so that leaving a
  // position out of a sum only lowers it.
  bool short_weights_bounded = true;
};

std::optional<BoundedQuery> bounded_query(std::span<const BoundedList> by_token, const Bm25Stats& stats) {
  // Each candidate visits every position of the query, so a long query is
  // left to the scorers whose cost follows the postings alone.
  const auto non_empty =
      std::count_if(by_token.begin(), by_token.end(), [](const BoundedList& b) { return b.df > 0; });
  if (static_cast<std::size_t>(non_empty) > kMaxMergedLists) return std::nullopt;
  BoundedQuery q;
  auto find = [&](const PostingList* list) {
    return std::find_if(q.cursors.begin(), q.cursors.end(), [&](const auto& c) { return c.list == list; });
  };
  for (const BoundedList& b : by_token) {
    if (b.df == 0 || b.list == nullptr) continue;
    auto it = find(b.list);
    if (it == q.cursors.end()) {
      // A long list may hold only some of its postings; a short one holds
      // them all.
      if (b.is_long ? b.list->size() > b.df : b.list->size() != b.df) return std::nullopt;
      if (!(b.unit_bound >= 0.0 && b.unit_bound <= kBm25WeightBound)) return std::nullopt;
      if (b.repeated != nullptr && !std::is_sorted(b.repeated->begin(), b.repeated->end())) return std::nullopt;
      q.cursors.push_back(
          {b.list, bm25_idf(stats.n, b.df), b.is_long, b.unit_bound, b.list->size() == b.df, b.repeated});
    } else if (it->is_long != b.is_long || it->unit_bound != b.unit_bound || it->repeated != b.repeated) {
      return std::nullopt;
    }
  }
  const auto longs = std::count_if(q.cursors.begin(), q.cursors.end(), [](const auto& c) { return c.is_long; });
  if (longs == 0 || static_cast<std::size_t>(longs) == q.cursors.size()) return std::nullopt;
  for (const auto& c : q.cursors) {
    if (!c.is_long && !ascends(*c.list)) return std::nullopt;
    // A seq found only in long lists scores at most the sum of their
    // bounds over the query's positions.
    if (c.is_long && !weights_bounded(*c.list, c.idf)) return std::nullopt;
    if (!c.is_long && !weights_bounded(*c.list, c.idf)) q.short_weights_bounded = false;
  }
  for (const BoundedList& b : by_token) {
    if (b.df == 0 || b.list == nullptr) continue;
    const auto at = static_cast<std::size_t>(find(b.list) - q.cursors.begin());
    q.positions.push_back(at);
    const auto& c = q.cursors[at];
    if (c.is_long) q.bound += c.unit_bound * c.idf;
  }
  q.bound *= 1.0 + 1e-9;
  return q;
}

// Calls `visit(seq, sum, reach)` for every candidate (a seq of a short
// list), in ascending seq order: `sum` its weights summed position by
// position in query order from 0.0, as the full scorer sums, a long list
// adding only what it holds; `reach` the most that the long lists that are
// not whole could add to it, with the same margin as `bound`. Returns the
// number of candidates.
template <class Visit>
std::size_t each_candidate(BoundedQuery& q, const Bm25Stats& stats, Visit&& visit) {
  std::size_t candidates = 0;
  for (;;) {
    // The next candidate: the least seq at the short lists' cursors.
    bool any = false;
    std::int64_t next = 0;
    for (const auto& c : q.cursors) {
      if (c.is_long || c.at == c.list->size()) continue;
      const std::int64_t seq = (*c.list)[c.at].seq;
      if (!any || seq < next) {
        next = seq;
        any = true;
      }
    }
    if (!any) break;
    ++candidates;
    double sum = 0.0;
    // The candidate's document length as its short lists hold it (the
    // least, should they differ: a shorter document bounds more loosely).
    std::int64_t len = std::numeric_limits<std::int64_t>::max();
    for (std::size_t at : q.positions) {
      auto& c = q.cursors[at];
      const PostingList& list = *c.list;
      if (c.is_long) c.at = seek_seq(list, c.at, next);
      if (c.at < list.size() && list[c.at].seq == next) {
        sum += bm25_weight(list[c.at].tf, list[c.at].len, c.idf, stats.avgdl);
        if (!c.is_long) len = std::min<std::int64_t>(len, list[c.at].len);
      }
    }
    double reach = 0.0;
    for (std::size_t at : q.positions) {
      auto& c = q.cursors[at];
      if (!c.is_long || c.whole) continue;
      const double largest = c.unit_bound * c.idf;
      bool once = c.repeated != nullptr;
      if (once) {
        while (c.repeated_at < c.repeated->size() && (*c.repeated)[c.repeated_at] < next) ++c.repeated_at;
        once = c.repeated_at == c.repeated->size() || (*c.repeated)[c.repeated_at] != next;
      }
      // The weight grows with the term frequency, which is at most 1 here.
      reach += once ? std::min(largest, bm25_weight(1, len, c.idf, stats.avgdl)) : largest;
    }
    reach *= 1.0 + 1e-9;
    for (auto& c : q.cursors) {
      if (!c.is_long && c.at < c.list->size() && (*c.list)[c.at].seq == next) ++c.at;
    }
    visit(next, sum, reach);
  }
  return candidates;
}

// The margin by which a bound on a candidate's sum must stay below a score
// that it is to be proved below: the sums differ in which positions they
// take, and so in their rounding.
constexpr double kUnseenMargin = 1e-9;

}  // namespace

std::optional<std::vector<std::int64_t>> bm25_seqs_to_look_up(std::span<const BoundedList> by_token,
                                                              const Bm25Stats& stats, std::size_t n) {
  if (n == 0) return std::nullopt;
  auto q = bounded_query(by_token, stats);
  if (!q || !q->short_weights_bounded) return std::nullopt;
  std::vector<ScoredSeq> partial;
  std::vector<double> reaches;
  each_candidate(*q, stats, [&](std::int64_t seq, double sum, double reach) {
    partial.push_back({seq, sum});
    reaches.push_back(reach);
  });
  if (partial.size() < n) return std::nullopt;
  // The n-th partial sum: the n candidates that reach it score at least
  // that much whatever the long lists add, so a candidate that stays below
  // it with everything the lists not held could add is never among the
  // first n.
  std::vector<double> sums(partial.size());
  for (std::size_t i = 0; i < partial.size(); ++i) sums[i] = partial[i].score;
  std::nth_element(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(n - 1), sums.end(), std::greater<>());
  const double floor = sums[n - 1];
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < partial.size(); ++i) {
    const double most = (partial[i].score + reaches[i]) * (1.0 + 2 * kUnseenMargin);
    if (!(most < floor)) out.push_back(partial[i].seq);
  }
  return out;
}

std::optional<std::vector<ScoredSeq>> bm25_top_bounded(std::span<const BoundedList> by_token, const Bm25Stats& stats,
                                                       std::size_t n, const std::vector<std::int64_t>* looked_up_at) {
  if (n == 0) return std::nullopt;
  auto q = bounded_query(by_token, stats);
  if (!q) return std::nullopt;
  if (looked_up_at != nullptr) {
    if (!q->short_weights_bounded) return std::nullopt;
    for (std::size_t i = 1; i < looked_up_at->size(); ++i) {
      if ((*looked_up_at)[i] <= (*looked_up_at)[i - 1]) return std::nullopt;
    }
  }
  TopScores top(n);
  Gate gate = top.gate();
  // The most a candidate where the lists were not looked up could score.
  double unseen = -std::numeric_limits<double>::infinity();
  std::size_t next_looked_up = 0;
  const std::size_t candidates = each_candidate(*q, stats, [&](std::int64_t seq, double sum, double reach) {
    if (looked_up_at != nullptr) {
      while (next_looked_up < looked_up_at->size() && (*looked_up_at)[next_looked_up] < seq) ++next_looked_up;
      if (next_looked_up == looked_up_at->size() || (*looked_up_at)[next_looked_up] != seq) {
        // NaN stays: the answer below is then declined.
        const double most = sum + reach;
        if (!(most <= unseen)) unseen = most;
        return;
      }
    }
    if (gate.passes(sum)) {
      top.offer(seq, sum);
      gate = top.gate();
    }
  });
  if (candidates < n) return std::nullopt;
  std::vector<ScoredSeq> out = std::move(top).take();
  // Every seq left out scores at most the bound: the answer holds only
  // when the last one kept scores above it, and above every candidate that
  // was not looked up.
  if (out.size() < n || !(out.back().score > q->bound)) return std::nullopt;
  if (unseen != -std::numeric_limits<double>::infinity() && !(out.back().score > unseen * (1.0 + kUnseenMargin))) {
    return std::nullopt;
  }
  return out;
}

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

std::vector<ScoredSeq> bm25_rank(std::span<const std::string> query_tokens,
                                 const Bm25Postings& postings, const Bm25Stats& stats) {
  std::vector<ScoredSeq> ranked = bm25_scores(query_tokens, postings, stats);
  sort_scored(ranked);
  return ranked;
}

std::vector<ScoredSeq> bm25_scores(std::span<const std::string> query_tokens, const Bm25Postings& postings,
                                   const Bm25Stats& stats) {
  std::vector<const PostingList*> by_token;
  by_token.reserve(query_tokens.size());
  std::size_t total = 0;
  for (const std::string& token : query_tokens) {
    auto it = postings.find(token);
    by_token.push_back(it == postings.end() ? nullptr : &it->second);
  }
  for (const auto& [term, list] : postings) total += list.size();
  const auto sums = hashed_sums(by_token, stats, total);
  std::vector<ScoredSeq> ranked;
  ranked.reserve(sums.size());
  for (const auto& [seq, score] : sums) ranked.push_back({seq, score});
  return ranked;
}

std::vector<ScoredSeq> bm25_scores_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats) {
  AllScores all;
  score_lists(by_token, stats, all);
  return std::move(all).take();
}

std::vector<ScoredSeq> bm25_top_lists(std::span<const PostingList* const> by_token, const Bm25Stats& stats,
                                      std::size_t n, bool& more) {
  if (auto pruned = bm25_top_pruned(by_token, stats, n)) {
    // The long lists' other seqs were never looked at.
    more = true;
    return std::move(*pruned);
  }
  TopScores top(n);
  const std::size_t scored = score_lists(by_token, stats, top);
  std::vector<ScoredSeq> out = std::move(top).take();
  more = scored > out.size();
  return out;
}

}  // namespace kelno::store
