#include "store/vector/row_codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/vector/cosine_kernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelno::store {
namespace {

constexpr std::size_t kCodeBlock = 16;
constexpr std::int32_t kRowMax = 127;
constexpr std::int32_t kQueryMax = 32767;
// Unit vectors computed in double lie within a few units of the last place
// of the true ones; this covers that and the rounding of the coarse product.
constexpr double kDoubleSlack = 1e-14;

// A float just above a non-negative double.
float round_up(double v) {
  const auto f = static_cast<float>(v);
  return static_cast<double>(f) >= v ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// The length in double, or none when a value is not finite.
std::optional<double> length(std::span<const float> v) {
  double sum = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return std::nullopt;
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  return std::sqrt(sum);
}

bool coverable(double len) { return len >= RowCodes::kMinLength && len <= RowCodes::kMaxLength; }

std::int64_t dot_portable(const std::int8_t* row, const std::int16_t* query, std::size_t stride) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < stride; ++i) sum += static_cast<std::int64_t>(row[i]) * query[i];
  return sum;
}

void dot4_portable(const std::int8_t* const rows[4], const std::int16_t* query, std::size_t stride,
                   std::int64_t out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = dot_portable(rows[r], query, stride);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::int64_t lanes_sum(__m256i v) {
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  std::int64_t sum = 0;
  for (std::int32_t x : lanes) sum += x;
  return sum;
}

// Bytes widened to 16 bits, multiplied pairwise into 32-bit lanes. The
// query bound keeps every lane inside 32 bits, so the sum is exact and
// equals the portable one.
__attribute__((target("avx2"))) std::int64_t dot_avx2(const std::int8_t* row, const std::int16_t* query,
                                                      std::size_t stride) {
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t i = 0; i < stride; i += kCodeBlock) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
    const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, q));
  }
  return lanes_sum(acc);
}

__attribute__((target("avx2"))) void dot4_avx2(const std::int8_t* const rows[4], const std::int16_t* query,
                                               std::size_t stride, std::int64_t out[4]) {
  __m256i acc[4];
  for (auto& a : acc) a = _mm256_setzero_si256();
  for (std::size_t i = 0; i < stride; i += kCodeBlock) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
    for (int r = 0; r < 4; ++r) {
      const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i)));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(x, q));
    }
  }
  for (int r = 0; r < 4; ++r) out[r] = lanes_sum(acc[r]);
}

// The same products with 512-bit registers: each multiply-add instruction
// takes thirty-two values and adds pairs of products into sixteen 32-bit
// lanes, so a lane sums half as many products as in the AVX2 kernel and
// the query bound keeps it exact too. A coarse pass of a large matrix is
// bound as much by these instructions as by reading the codes.
#define KELNO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni")))

KELNO_AVX512 std::int64_t lanes_sum512(__m512i v) {
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, v);
  std::int64_t sum = 0;
  for (std::int32_t x : lanes) sum += x;
  return sum;
}

// A last block of sixteen values, as the AVX2 kernel sums it.
KELNO_AVX512 std::int64_t half_block(const std::int8_t* row, const std::int16_t* query) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query));
  const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
  return lanes_sum(_mm256_madd_epi16(x, q));
}

KELNO_AVX512 __m512i row_block(const std::int8_t* row) {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
}

KELNO_AVX512 std::int64_t dot_avx512(const std::int8_t* row, const std::int16_t* query, std::size_t stride) {
  __m512i acc = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 2 * kCodeBlock <= stride; i += 2 * kCodeBlock) {
    acc = _mm512_dpwssd_epi32(acc, row_block(row + i), _mm512_loadu_si512(query + i));
  }
  std::int64_t sum = lanes_sum512(acc);
  if (i < stride) sum += half_block(row + i, query + i);
  return sum;
}

KELNO_AVX512 void dot4_avx512(const std::int8_t* const rows[4], const std::int16_t* query, std::size_t stride,
                              std::int64_t out[4]) {
  __m512i acc[4];
  for (auto& a : acc) a = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 2 * kCodeBlock <= stride; i += 2 * kCodeBlock) {
    const __m512i q = _mm512_loadu_si512(query + i);
    for (int r = 0; r < 4; ++r) acc[r] = _mm512_dpwssd_epi32(acc[r], row_block(rows[r] + i), q);
  }
  for (int r = 0; r < 4; ++r) {
    out[r] = lanes_sum512(acc[r]);
    if (i < stride) out[r] += half_block(rows[r] + i, query + i);
  }
}

#undef KELNO_AVX512

bool cpu_has_avx512_vnni() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return has;
}
#endif

using DotFn = std::int64_t (*)(const std::int8_t*, const std::int16_t*, std::size_t);
using Dot4Fn = void (*)(const std::int8_t* const[4], const std::int16_t*, std::size_t, std::int64_t[4]);

// The widest kernel the running CPU has; all give the same sums.
template <class Fn>
Fn widest(Fn avx512, Fn avx2, Fn portable) {
#if defined(__x86_64__)
  if (cpu_has_avx512_vnni()) return avx512;
#else
  (void)avx512;
#endif
  return kernel_for_cpu(avx2, portable);
}

#if defined(__x86_64__)
constexpr DotFn kDotAvx2 = dot_avx2;
constexpr Dot4Fn kDot4Avx2 = dot4_avx2;
constexpr DotFn kDotAvx512 = dot_avx512;
constexpr Dot4Fn kDot4Avx512 = dot4_avx512;
#else
constexpr DotFn kDotAvx2 = nullptr;
constexpr Dot4Fn kDot4Avx2 = nullptr;
constexpr DotFn kDotAvx512 = nullptr;
constexpr Dot4Fn kDot4Avx512 = nullptr;
#endif

}  // namespace

std::int64_t code_dot(const std::int8_t* row, const std::int16_t* query, std::size_t stride) {
  static const DotFn fn = widest(kDotAvx512, kDotAvx2, dot_portable);
  return fn(row, query, stride);
}

void code_dot4(const std::int8_t* const rows[4], const std::int16_t* query, std::size_t stride, std::int64_t out[4]) {
  static const Dot4Fn fn = widest(kDot4Avx512, kDot4Avx2, dot4_portable);
  fn(rows, query, stride, out);
}

RowCodes::RowCodes(std::size_t dim)
    : dim_(dim), stride_((dim + kCodeBlock - 1) / kCodeBlock * kCodeBlock) {
  // Each 32-bit lane of the kernel sums stride / 8 products.
  const double lane_products = static_cast<double>(std::max<std::size_t>(stride_ / 8, 1));
  const double most = static_cast<double>(std::numeric_limits<std::int32_t>::max()) / (lane_products * kRowMax);
  query_max_ = static_cast<std::int32_t>(std::clamp(std::floor(most), 1.0, static_cast<double>(kQueryMax)));
  // Each float lane of the exact kernel sums dim / 16 products (the tail is
  // summed in double): its dot product and both squared lengths are off by
  // at most (dim / 16 + 1) float roundings of their size, which moves the
  // similarity by at most twice that. Three times, plus the underflow of
  // values in the subnormal range (a length of at least kMinLength keeps it
  // below 4e-15 per value) and a margin that keeps two distances whose
  // similarities differ by more apart after the final 1 - x.
  const double d = static_cast<double>(dim);
  slack_ = 3.0 * (d / 16.0 + 4.0) * std::ldexp(1.0, -24) + d * 4e-15 + kDoubleSlack;
}

std::size_t RowCodes::row_bytes(std::size_t dim) {
  return (dim + kCodeBlock - 1) / kCodeBlock * kCodeBlock + 3 * sizeof(float) + 1;
}

void RowCodes::append(std::span<const float> row) {
  const std::size_t at = codes_.size();
  codes_.resize(at + stride_, 0);
  const auto len = length(row);
  if (row.size() != dim_ || !len || !coverable(*len)) {
    scales_.push_back(0);
    residue_lengths_.push_back(0);
    code_lengths_.push_back(0);
    regular_.push_back(0);
    return;
  }
  double most = 0;
  for (float x : row) most = std::max(most, std::abs(static_cast<double>(x) / *len));
  const auto scale = static_cast<float>(most / kRowMax);
  double residue = 0;
  double code_len = 0;
  for (std::size_t i = 0; i < dim_; ++i) {
    const double unit = static_cast<double>(row[i]) / *len;
    const double c = std::clamp(std::nearbyint(unit / static_cast<double>(scale)), double{-kRowMax}, double{kRowMax});
    codes_[at + i] = static_cast<std::int8_t>(c);
    const double e = unit - static_cast<double>(scale) * c;
    residue += e * e;
    code_len += c * c;
  }
  scales_.push_back(scale);
  residue_lengths_.push_back(round_up(std::sqrt(residue) + kDoubleSlack));
  code_lengths_.push_back(round_up(std::sqrt(code_len) * (1 + 1e-12)));
  regular_.push_back(1);
}

std::optional<QueryCode> RowCodes::encode(std::span<const float> query) const {
  if (query.size() != dim_) return std::nullopt;
  const auto len = length(query);
  if (!len || !coverable(*len)) return std::nullopt;
  double most = 0;
  for (float x : query) most = std::max(most, std::abs(static_cast<double>(x) / *len));
  QueryCode code;
  code.values.assign(stride_, 0);
  const auto limit = static_cast<double>(query_max_);
  code.scale = most / limit;
  double residue = 0;
  for (std::size_t i = 0; i < dim_; ++i) {
    const double unit = static_cast<double>(query[i]) / *len;
    const double c = std::clamp(std::nearbyint(unit / code.scale), -limit, limit);
    code.values[i] = static_cast<std::int16_t>(c);
    const double e = unit - code.scale * c;
    residue += e * e;
  }
  code.residue_length = std::sqrt(residue) * (1 + 1e-12) + kDoubleSlack;
  return code;
}

SimilarityBounds RowCodes::finish(const QueryCode& query, std::size_t row, std::int64_t dot) const {
  // true = s t (q.c) + s (query residue).c + (unit query).(row residue)
  const double scale = static_cast<double>(scales_[row]);
  const double coarse = scale * query.scale * static_cast<double>(dot);
  const double spread = static_cast<double>(residue_lengths_[row]) +
                        query.residue_length * scale * static_cast<double>(code_lengths_[row]) + kDoubleSlack +
                        slack_;
  return {coarse - spread, coarse + spread};
}

void RowCodes::bounds4(const QueryCode& query, const std::size_t rows[4], SimilarityBounds out[4]) const {
  const std::int8_t* ptrs[4];
  for (int r = 0; r < 4; ++r) ptrs[r] = codes_.data() + rows[r] * stride_;
  std::int64_t dots[4];
  code_dot4(ptrs, query.values.data(), stride_, dots);
  for (int r = 0; r < 4; ++r) out[r] = finish(query, rows[r], dots[r]);
}

SimilarityBounds RowCodes::bounds(const QueryCode& query, std::size_t row) const {
  return finish(query, row, code_dot(codes_.data() + row * stride_, query.values.data(), stride_));
}

}  // namespace kelno::store
