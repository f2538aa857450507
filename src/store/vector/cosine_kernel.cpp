/*
 * Computes dot products of float vectors over sixteen separate lanes, either with plain loops or
 * with AVX2 intrinsics that keep the same lanes. The public entry points choose a form through
 * kernel_for_cpu on their first call and hold the function pointer in a static, so later calls go
 * straight to it. Both forms pass their lane sums and stop index to finish, which does the
 * double-precision part. The squared norm is the dot product of a vector with itself.
 */
#include "store/vector/cosine_kernel.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelno::store {
namespace {

// Adds the lanes in index order, then the elements from i on. Floating-point addition depends on
// order, so a kernel that ended in its own way could differ in the last bits. With n = 35 the lane
// loops stop at i = 32, and elements 32 to 34 are added here as double products.
double finish(const float* lanes, const float* a, const float* b, std::size_t i, std::size_t n) {
  double d = 0;
  for (std::size_t k = 0; k < kCosineLanes; ++k) d += lanes[k];
  for (; i < n; ++i) d += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return d;
}

double dot_portable(const float* a, const float* b, std::size_t n) {
  float lanes[kCosineLanes] = {};
  std::size_t i = 0;
  // The bound is written as a sum because n - kCosineLanes would wrap for n below 16. Such short
  // vectors go wholly to the tail in finish.
  for (; i + kCosineLanes <= n; i += kCosineLanes) {
    for (std::size_t k = 0; k < kCosineLanes; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  return finish(lanes, a, b, i, n);
}

#if defined(__x86_64__)
// Multiply then add, never fused: a fused multiply-add rounds once where
// the SQL function rounds twice.
__attribute__((target("avx2"))) double dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 lo = _mm256_setzero_ps();
  __m256 hi = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kCosineLanes <= n; i += kCosineLanes) {
    // lo holds lanes 0 to 7 and hi lanes 8 to 15, matching index k of the portable loop. The loads
    // are unaligned because the signature promises no alignment.
    lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  // _mm256_store_ps needs a 32-byte aligned address; lanes + 8 lies 32 bytes further on, so it is
  // aligned too.
  alignas(32) float lanes[kCosineLanes];
  _mm256_store_ps(lanes, lo);
  _mm256_store_ps(lanes + 8, hi);
  return finish(lanes, a, b, i, n);
}
#endif

#if defined(__x86_64__)
// Four rows per pass: eight independent sums keep the adders busy where one
// row's two sums would wait on each other.
__attribute__((target("avx2"))) void dot4_avx2(const float* const rows[4], const float* b, std::size_t n,
                                               double out[4]) {
  __m256 lo[4];
  __m256 hi[4];
  for (int r = 0; r < 4; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kCosineLanes <= n; i += kCosineLanes) {
    // Both halves of b are loaded once per step and shared by the four rows.
    const __m256 blo = _mm256_loadu_ps(b + i);
    const __m256 bhi = _mm256_loadu_ps(b + i + 8);
    for (int r = 0; r < 4; ++r) {
      lo[r] = _mm256_add_ps(lo[r], _mm256_mul_ps(_mm256_loadu_ps(rows[r] + i), blo));
      hi[r] = _mm256_add_ps(hi[r], _mm256_mul_ps(_mm256_loadu_ps(rows[r] + i + 8), bhi));
    }
  }
  alignas(32) float lanes[kCosineLanes];
  for (int r = 0; r < 4; ++r) {
    _mm256_store_ps(lanes, lo[r]);
    _mm256_store_ps(lanes + 8, hi[r]);
    out[r] = finish(lanes, rows[r], b, i, n);
  }
}
#endif

void dot4_portable(const float* const rows[4], const float* b, std::size_t n, double out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = dot_portable(rows[r], b, n);
}

using DotFn = double (*)(const float*, const float*, std::size_t);
using Dot4Fn = void (*)(const float* const[4], const float*, std::size_t, double[4]);

#if defined(__x86_64__)
constexpr DotFn kDotAvx2 = dot_avx2;
constexpr Dot4Fn kDot4Avx2 = dot4_avx2;
#else
// Null makes kernel_for_cpu take the portable form, so its callers need no platform check.
constexpr DotFn kDotAvx2 = nullptr;
constexpr Dot4Fn kDot4Avx2 = nullptr;
#endif

}  // namespace

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

double lane_dot(const float* a, const float* b, std::size_t n) {
  static const DotFn fn = kernel_for_cpu(kDotAvx2, dot_portable);
  return fn(a, b, n);
}

void lane_dot4(const float* const rows[4], const float* b, std::size_t n, double out[4]) {
  static const Dot4Fn fn = kernel_for_cpu(kDot4Avx2, dot4_portable);
  fn(rows, b, n, out);
}

double lane_norm2(const float* a, std::size_t n) { return lane_dot(a, a, n); }

}  // namespace kelno::store
