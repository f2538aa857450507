#pragma once
// Coarse codes of the matrix rows, for a first pass that bounds each row's
// similarity without reading its floats (a quarter of the bytes).
//
// A row is kept as its unit vector rounded to signed bytes with one scale
// per row; a query as its unit vector rounded to 16-bit integers. Their
// integer dot product is exact, and the rounding residues of both sides
// bound, by Cauchy–Schwarz, how far the coarse cosine lies from the true
// one. A slack for the float arithmetic of the exact distance (lanes of
// float sums, see cosine_kernel.hpp) widens that into an interval that
// holds the similarity 1 - distance the exact kernel computes, with room
// to spare so that two rows whose intervals do not meet also never round
// to one distance. A scan then computes the exact distance only of rows
// whose interval could still reach the top, and answers as the full scan.
//
// The bound holds only where the exact sums neither overflow nor lose
// their low bits to underflow: a row with a non-finite value or a length
// outside [kMinLength, kMaxLength] is irregular, and a scan always takes it
// exactly; a query outside those bounds gets no code (the full scan runs).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelno::store {

class RowCodes;

// The code of one query vector against the rows of one width.
struct QueryCode {
  // The unit query rounded, padded with zeros to the rows' stride.
  std::vector<std::int16_t> values;
  // unit query = scale * values + residue, |residue| <= residue_length.
  double scale = 0;
  double residue_length = 0;
};

// Bounds of the exact kernel's similarity for one row.
struct SimilarityBounds {
  double low;
  double high;
};

class RowCodes {
 public:
  static constexpr double kMinLength = 1e-15;
  static constexpr double kMaxLength = 1e15;

  explicit RowCodes(std::size_t dim);

  std::size_t dim() const { return dim_; }
  // Codes are padded to a multiple of sixteen bytes.
  std::size_t stride() const { return stride_; }
  std::size_t rows() const { return regular_.size(); }
  // Bytes one row adds, for the matrix's memory bound.
  static std::size_t row_bytes(std::size_t dim);

  void append(std::span<const float> row);
  bool regular(std::size_t row) const { return regular_[row] != 0; }

  // Asks the cache for a row's codes ahead of its use: a scan streams the
  // codes faster than one core's automatic prefetching brings them in.
  void prefetch(std::size_t row) const {
    const std::int8_t* at = codes_.data() + row * stride_;
    for (std::size_t off = 0; off < stride_; off += 64) __builtin_prefetch(at + off);
  }

  // None when the query is outside the lengths the bound covers.
  std::optional<QueryCode> encode(std::span<const float> query) const;

  // The bounds of four regular rows (repeats allowed).
  void bounds4(const QueryCode& query, const std::size_t rows[4], SimilarityBounds out[4]) const;
  SimilarityBounds bounds(const QueryCode& query, std::size_t row) const;

 private:
  SimilarityBounds finish(const QueryCode& query, std::size_t row, std::int64_t dot) const;

  std::size_t dim_;
  std::size_t stride_;
  // The largest query code magnitude for which no 32-bit lane of the
  // integer kernel can overflow at this stride.
  std::int32_t query_max_;
  // Float rounding of the exact kernel, as a bound on its similarity.
  double slack_;
  std::vector<std::int8_t> codes_;
  // unit row = scale * code + residue; norm_bound >= scale * |code|.
  std::vector<float> scales_;
  std::vector<float> residue_lengths_;
  std::vector<float> code_lengths_;
  std::vector<std::uint8_t> regular_;
};

// The exact integer dot product of a row code and a query code over
// `stride` values (a multiple of sixteen); AVX-512 or AVX2 where the CPU
// has it.
std::int64_t code_dot(const std::int8_t* row, const std::int16_t* query, std::size_t stride);
void code_dot4(const std::int8_t* const rows[4], const std::int16_t* query, std::size_t stride, std::int64_t out[4]);

}  // namespace kelno::store
