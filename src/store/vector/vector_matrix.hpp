#pragma once
// The stored grain vectors of a memory held in memory as one contiguous
// float matrix, one row per embeddings row (ascending seq), with what the
// vector statements filter on: the grain's namespace, subject, relation and
// whether it is current. A scan computes exactly the distance the SQL
// function computes (see cosine_kernel.hpp) and orders exactly as the
// statements order — distance ascending, an undefined distance (which the
// engine stores as NULL) first, equal distances by seq — so its answers are
// the statements' answers. A first pass over coarse codes of the rows
// (row_codes.hpp) picks the rows whose exact distance is worth computing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "store/vector/row_codes.hpp"

namespace kelno::store {

class ScanPool;

struct MatrixFilter {
  std::span<const std::int64_t> ns_ids;
  std::optional<std::int64_t> subject;
  std::optional<std::int64_t> relation;
  bool include_superseded = false;
};

struct MatrixHit {
  std::size_t row;
  // None where the distance is undefined (NaN).
  std::optional<double> distance;
};

class VectorMatrix {
 public:
  using HashBytes = std::array<std::uint8_t, 32>;

  explicit VectorMatrix(std::size_t dim) : dim_(dim), codes_(dim) {}

  std::size_t dim() const { return dim_; }
  std::size_t rows() const { return seqs_.size(); }
  // Bytes held, for the memory bound.
  std::size_t bytes() const { return rows() * row_bytes(dim_); }
  static std::size_t row_bytes(std::size_t dim);

  // Rows must come in ascending seq order.
  void append(std::int64_t seq, std::span<const float> vector, const HashBytes& hash, std::int64_t ns,
              std::optional<std::int64_t> subject, std::optional<std::int64_t> relation, bool current);

  // Marks the row of `seq` as no longer current; false when no row has it.
  bool mark_superseded(std::int64_t seq);

  std::int64_t seq(std::size_t row) const { return seqs_[row]; }
  const HashBytes& hash(std::size_t row) const { return hashes_[row]; }
  std::optional<std::int64_t> last_seq() const {
    return seqs_.empty() ? std::nullopt : std::optional<std::int64_t>(seqs_.back());
  }

  // Work the calling thread does while the pool's threads scan (see
  // ScanPool::run); on one thread it runs before the scan. It must not
  // change the matrix.
  using Beside = const std::function<void()>*;

  // The k nearest rows that pass the filter, in statement order. `query`
  // has dim() floats. With a pool, large scans are split over its threads.
  std::vector<MatrixHit> nearest(std::span<const float> query, const MatrixFilter& filter, std::size_t k,
                                 ScanPool* pool, Beside beside = nullptr) const;

  // Rows times width below which a scan stays on one thread: measured on a
  // busy 8-core machine, waking the helpers costs more than it saves below
  // about ten thousand 384-wide rows.
  static constexpr std::size_t kParallelFloats = std::size_t{1} << 22;

  // nearest() without the coarse pass: every passing row's exact distance.
  std::vector<MatrixHit> nearest_exact(std::span<const float> query, const MatrixFilter& filter, std::size_t k,
                                       ScanPool* pool, Beside beside = nullptr) const;

  // Parts a split scan hands out per thread: on a busy machine a thread
  // that is descheduled then delays the scan by a quarter of its share.
  static constexpr std::size_t kPartsPerThread = 4;

 private:
  std::vector<MatrixHit> nearest_coded(std::span<const float> query, const QueryCode& code,
                                       const MatrixFilter& filter, std::size_t keep, ScanPool* pool,
                                       Beside beside) const;
  std::size_t parts_for(ScanPool* pool) const;
  // Runs scan(0 .. parts - 1) and `beside`, split over the pool when parts > 1.
  static void run_parts(std::size_t parts, ScanPool* pool, const std::function<void(std::size_t)>& scan,
                        Beside beside);

  std::size_t dim_;
  RowCodes codes_;
  std::vector<float> values_;
  std::vector<double> norms_;
  std::vector<std::int64_t> seqs_;
  std::vector<std::int64_t> ns_;
  std::vector<std::optional<std::int64_t>> subjects_;
  std::vector<std::optional<std::int64_t>> relations_;
  std::vector<std::uint8_t> current_;
  std::vector<HashBytes> hashes_;
};

}  // namespace kelno::store
