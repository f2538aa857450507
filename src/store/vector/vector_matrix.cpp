/*
 * Scans the rows for the k nearest to a query, either directly or in two passes. The two-pass
 * route bounds each passing row's similarity from its codes, discards rows that cannot reach the
 * top, and computes exact distances for the rest. Both routes split the rows into parts that write
 * to their own result slots, then merge and sort once all parts are done. The per-row arrays run
 * in parallel, so one row index addresses them all.
 */
#include "store/vector/vector_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "store/vector/cosine_kernel.hpp"
#include "store/vector/scan_pool.hpp"

namespace kelno::store {
namespace {

struct Candidate {
  double distance;  // NaN when undefined
  std::int64_t seq;
  std::size_t row;
};

// Statement order: undefined distances first (the engine sorts NULL first),
// then ascending distance, equal distances by seq.
bool before(const Candidate& a, const Candidate& b) {
  // NaN has to be settled before the distances are compared: it is neither less than nor equal to
  // a number, which would break the strict ordering the heaps and sorts rely on. Two NaN rows fall
  // through to seq.
  const bool an = std::isnan(a.distance);
  const bool bn = std::isnan(b.distance);
  if (an != bn) return an;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.seq < b.seq;
}

bool passes(const MatrixFilter& f, std::int64_t ns, const std::optional<std::int64_t>& s,
            const std::optional<std::int64_t>& p, bool current) {
  if (!f.include_superseded && !current) return false;
  // An empty namespace list passes no row. For subject and relation below, an unset filter passes
  // every row, while a set one also rejects rows that have no value.
  if (std::find(f.ns_ids.begin(), f.ns_ids.end(), ns) == f.ns_ids.end()) return false;
  if (f.subject && s != f.subject) return false;
  if (f.relation && p != f.relation) return false;
  return true;
}

// The coarse pass pays while the top is a small share of the rows; past
// that nearly every row would need its exact distance anyway.
constexpr std::size_t kCodedShare = 4;

// How many rows ahead the coarse pass prefetches codes: measured on 384
// values a row, four to twelve rows ahead all cut the pass by about a
// third.
constexpr std::size_t kPrefetchRows = 8;

// A row whose similarity may reach the top, with its upper bound.
struct Bounded {
  double high;
  std::size_t row;
};

// What one part of a coarse pass keeps: the `keep` largest lower bounds
// (a min-heap), the rows whose upper bound reaches the smallest of them,
// and the rows the bound cannot speak for.
struct CoarsePart {
  std::vector<double> lows;
  std::vector<Bounded> maybe;
  std::vector<std::size_t> irregular;
};

}  // namespace

std::size_t VectorMatrix::row_bytes(std::size_t dim) {
  return dim * sizeof(float) + sizeof(double) + 2 * sizeof(std::int64_t) + 2 * sizeof(std::optional<std::int64_t>) +
         1 + sizeof(HashBytes) + RowCodes::row_bytes(dim);
}

void VectorMatrix::append(std::int64_t seq, std::span<const float> vector, const HashBytes& hash, std::int64_t ns,
                          std::optional<std::int64_t> subject, std::optional<std::int64_t> relation, bool current) {
  // Every array gains exactly one entry (`values_` gains one row's width), which keeps row indexes
  // aligned. The squared length is stored here so that a scan needs just the dot product per row.
  values_.insert(values_.end(), vector.begin(), vector.end());
  codes_.append(vector);
  norms_.push_back(lane_norm2(vector.data(), vector.size()));
  seqs_.push_back(seq);
  ns_.push_back(ns);
  subjects_.push_back(subject);
  relations_.push_back(relation);
  current_.push_back(current ? 1 : 0);
  hashes_.push_back(hash);
}

bool VectorMatrix::mark_superseded(std::int64_t seq) {
  // Binary search, which is why rows must be appended in ascending seq order. The row stays in
  // place with its flag cleared, so scans that include superseded grains still find it.
  auto it = std::lower_bound(seqs_.begin(), seqs_.end(), seq);
  if (it == seqs_.end() || *it != seq) return false;
  current_[static_cast<std::size_t>(it - seqs_.begin())] = 0;
  return true;
}

std::size_t VectorMatrix::parts_for(ScanPool* pool) const {
  // At 384 floats a row the threshold of 4,194,304 floats is reached at 10,923 rows. A pool of
  // three helpers then gives (3 + 1) * 4 = 16 parts. A result above 1 implies a pool, which
  // `run_parts` relies on.
  if (pool == nullptr || rows() * dim_ < kParallelFloats) return 1;
  return std::min((pool->threads() + 1) * kPartsPerThread, rows());
}

void VectorMatrix::run_parts(std::size_t parts, ScanPool* pool, const std::function<void(std::size_t)>& scan,
                             Beside beside) {
  if (parts > 1) {
    pool->run(parts, scan, beside);
    return;
  }
  if (beside != nullptr) (*beside)();
  scan(0);
}

std::vector<MatrixHit> VectorMatrix::nearest(std::span<const float> query, const MatrixFilter& filter, std::size_t k,
                                             ScanPool* pool, Beside beside) const {
  const std::size_t n = rows();
  // The side work still runs when there is nothing to scan, because the caller depends on its
  // effect.
  if (k == 0 || n == 0 || query.size() != dim_) {
    if (beside != nullptr) (*beside)();
    return {};
  }
  const std::size_t keep = std::min(k, n);
  // With k = 10 the coarse pass needs at least 40 rows; at 39 every passing row is measured
  // exactly. The exact route also takes over when the query cannot be encoded.
  if (keep * kCodedShare <= n) {
    if (auto code = codes_.encode(query)) return nearest_coded(query, *code, filter, keep, pool, beside);
  }
  return nearest_exact(query, filter, k, pool, beside);
}

std::vector<MatrixHit> VectorMatrix::nearest_coded(std::span<const float> query, const QueryCode& code,
                                                   const MatrixFilter& filter, std::size_t keep,
                                                   ScanPool* pool, Beside beside) const {
  const std::size_t n = rows();
  const std::size_t parts = parts_for(pool);
  std::vector<CoarsePart> found(parts);
  const std::function<void(std::size_t)> scan = [&](std::size_t part) {
    // Integer bounds cover every row once even when the split is uneven: 10 rows in 4 parts give
    // 0-2, 2-5, 5-7 and 7-10, each end exclusive.
    const std::size_t begin = n * part / parts;
    const std::size_t end = n * (part + 1) / parts;
    CoarsePart& mine = found[part];
    mine.lows.reserve(keep + 1);
    std::size_t compact_at = 2 * keep + 1024;
    // Stays at minus infinity until `keep` lower bounds are known, so no row is dropped before
    // enough rivals exist. It then only rises. A part's floor cannot exceed the floor over all
    // parts, so a row dropped here would be dropped there too.
    double floor = -std::numeric_limits<double>::infinity();
    auto offer = [&](std::size_t r, const SimilarityBounds& b) {
      if (mine.lows.size() < keep) {
        mine.lows.push_back(b.low);
        std::push_heap(mine.lows.begin(), mine.lows.end(), std::greater<>());
        if (mine.lows.size() == keep) floor = mine.lows.front();
      } else if (b.low > floor) {
        std::pop_heap(mine.lows.begin(), mine.lows.end(), std::greater<>());
        mine.lows.back() = b.low;
        std::push_heap(mine.lows.begin(), mine.lows.end(), std::greater<>());
        floor = mine.lows.front();
      }
      // Strictly below: a row that ties with the floor may still win on seq.
      if (b.high < floor) return;
      mine.maybe.push_back({b.high, r});
      // Rows kept early may have fallen below the floor since. With keep = 10 the first sweep
      // comes at 1,044 rows; if 600 survive, more than half, the limit doubles to 2,088 so that
      // sweeps do not repeat for little gain.
      if (mine.maybe.size() >= compact_at) {
        std::erase_if(mine.maybe, [&](const Bounded& m) { return m.high < floor; });
        if (mine.maybe.size() * 2 > compact_at) compact_at *= 2;
      }
    };
    std::size_t group[4];
    std::size_t grouped = 0;
    SimilarityBounds bounds[4];
    for (std::size_t r = begin; r < end; ++r) {
      if (r + kPrefetchRows < end) codes_.prefetch(r + kPrefetchRows);
      if (!passes(filter, ns_[r], subjects_[r], relations_[r], current_[r] != 0)) continue;
      // No bounds hold for such a row, so it goes straight to the exact pass.
      if (!codes_.regular(r)) {
        mine.irregular.push_back(r);
        continue;
      }
      group[grouped++] = r;
      if (grouped < 4) continue;
      codes_.bounds4(code, group, bounds);
      for (int g = 0; g < 4; ++g) offer(group[g], bounds[g]);
      grouped = 0;
    }
    // The one to three rows left over from the last group of four.
    for (std::size_t g = 0; g < grouped; ++g) offer(group[g], codes_.bounds(code, group[g]));
  };
  run_parts(parts, pool, scan, beside);

  // A row whose upper bound is below the keep-th largest lower bound has at
  // least `keep` rows strictly nearer: it cannot be in the answer.
  std::vector<double> lows;
  // Each part holds its own `keep` largest lower bounds, so together they contain the largest
  // overall. With keep = 2 and lows {0.9, 0.5} and {0.8, 0.7} the floor is 0.8: a row whose upper
  // bound is 0.75 goes, one at 0.8 stays.
  for (const CoarsePart& part : found) lows.insert(lows.end(), part.lows.begin(), part.lows.end());
  double floor = -std::numeric_limits<double>::infinity();
  if (lows.size() >= keep) {
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(keep - 1), lows.end(), std::greater<>());
    floor = lows[keep - 1];
  }
  std::vector<std::size_t> picked;
  for (const CoarsePart& part : found) {
    picked.insert(picked.end(), part.irregular.begin(), part.irregular.end());
    for (const Bounded& m : part.maybe) {
      if (m.high >= floor) picked.push_back(m.row);
    }
  }

  const double qnorm = lane_norm2(query.data(), dim_);
  std::vector<Candidate> exact;
  exact.reserve(picked.size());
  std::size_t at = 0;
  for (; at + 4 <= picked.size(); at += 4) {
    const float* rows4[4];
    for (int g = 0; g < 4; ++g) rows4[g] = values_.data() + picked[at + static_cast<std::size_t>(g)] * dim_;
    double dots[4];
    lane_dot4(rows4, query.data(), dim_, dots);
    for (int g = 0; g < 4; ++g) {
      const std::size_t r = picked[at + static_cast<std::size_t>(g)];
      exact.push_back({cosine_from_parts(dots[g], norms_[r], qnorm), seqs_[r], r});
    }
  }
  for (; at < picked.size(); ++at) {
    const std::size_t r = picked[at];
    exact.push_back({cosine_from_parts(lane_dot(values_.data() + r * dim_, query.data(), dim_), norms_[r], qnorm),
                     seqs_[r], r});
  }
  // Fewer than `keep` when the filter passed fewer rows. The order in which parts delivered their
  // rows does not matter, since the sort settles equal distances by seq.
  const std::size_t m = std::min(keep, exact.size());
  std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(m), exact.end(), before);
  std::vector<MatrixHit> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Candidate& c = exact[i];
    out.push_back({c.row, std::isnan(c.distance) ? std::nullopt : std::optional<double>(c.distance)});
  }
  return out;
}

std::vector<MatrixHit> VectorMatrix::nearest_exact(std::span<const float> query, const MatrixFilter& filter,
                                                   std::size_t k, ScanPool* pool, Beside beside) const {
  std::vector<MatrixHit> out;
  const std::size_t n = rows();
  // Repeated from `nearest` because this method is public and can be called directly.
  if (k == 0 || n == 0 || query.size() != dim_) {
    if (beside != nullptr) (*beside)();
    return out;
  }
  const double qnorm = lane_norm2(query.data(), dim_);
  const std::size_t keep = std::min(k, n);

  const std::size_t parts = parts_for(pool);
  std::vector<std::vector<Candidate>> best(parts);
  const std::function<void(std::size_t)> scan = [&](std::size_t part) {
    const std::size_t begin = n * part / parts;
    const std::size_t end = n * (part + 1) / parts;
    std::vector<Candidate>& heap = best[part];
    heap.reserve(keep + 1);
    auto offer = [&](std::size_t r, double dot) {
      const Candidate c{cosine_from_parts(dot, norms_[r], qnorm), seqs_[r], r};
      // Under `before` the heap's front is the worst candidate kept, so one comparison decides
      // whether a new row enters. `pop_heap` moves that worst one to the back, where it is
      // overwritten.
      if (heap.size() < keep) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), before);
      }
    };
    // Rows that pass the filter go four at a time through the kernel.
    std::size_t group[4];
    std::size_t grouped = 0;
    for (std::size_t r = begin; r < end; ++r) {
      if (!passes(filter, ns_[r], subjects_[r], relations_[r], current_[r] != 0)) continue;
      group[grouped++] = r;
      if (grouped < 4) continue;
      const float* rows[4] = {values_.data() + group[0] * dim_, values_.data() + group[1] * dim_,
                              values_.data() + group[2] * dim_, values_.data() + group[3] * dim_};
      double dots[4];
      lane_dot4(rows, query.data(), dim_, dots);
      for (int g = 0; g < 4; ++g) offer(group[g], dots[g]);
      grouped = 0;
    }
    for (std::size_t g = 0; g < grouped; ++g) {
      offer(group[g], lane_dot(values_.data() + group[g] * dim_, query.data(), dim_));
    }
  };
  run_parts(parts, pool, scan, beside);

  std::vector<Candidate> all;
  // A row in the overall top k is also in the top k of its part, so nothing is lost: 16 parts with
  // k = 10 leave at most 160 candidates to sort.
  for (auto& part : best) all.insert(all.end(), part.begin(), part.end());
  const std::size_t m = std::min(keep, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end(), before);
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Candidate& c = all[i];
    out.push_back({c.row, std::isnan(c.distance) ? std::nullopt : std::optional<double>(c.distance)});
  }
  return out;
}

}  // namespace kelno::store
