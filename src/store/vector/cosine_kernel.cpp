#include "store/vector/cosine_kernel.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelno::store {
namespace {

double finish(const float* lanes, const float* a, const float* b, std::size_t i, std::size_t n) {
  double d = 0;
  for (std::size_t k = 0; k < kCosineLanes; ++k) d += lanes[k];
  for (; i < n; ++i) d += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return d;
}

double dot_portable(const float* a, const float* b, std::size_t n) {
  float lanes[kCosineLanes] = {};
  std::size_t i = 0;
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
    lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  alignas(32) float lanes[kCosineLanes];
  _mm256_store_ps(lanes, lo);
  _mm256_store_ps(lanes + 8, hi);
  return finish(lanes, a, b, i, n);
}
#endif

using DotFn = double (*)(const float*, const float*, std::size_t);

DotFn pick() {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return dot_avx2;
#endif
  return dot_portable;
}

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
  static const DotFn fn = pick();
  return fn(a, b, n);
}

double lane_norm2(const float* a, std::size_t n) { return lane_dot(a, a, n); }

}  // namespace kelno::store
