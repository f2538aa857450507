#pragma once
// The cosine distance of the store, split into the pieces an in-memory scan
// needs: a dot product and a squared norm, each summed over sixteen float
// lanes that are then added up in double precision, followed by a double
// tail. Every lane accumulates its own products in input order, so any
// implementation that keeps the lanes apart (plain loops, AVX2) gives the
// same bits as the SQL function vector_distance_cos.
#include <cstddef>

namespace kelno::store {

inline constexpr std::size_t kCosineLanes = 16;

// Sum of a[i] * b[i] over n floats, as vector_distance_cos sums it.
double lane_dot(const float* a, const float* b, std::size_t n);
// lane_dot of four rows against one vector at once (independent sums kept
// apart, so each result equals lane_dot of that row).
void lane_dot4(const float* const rows[4], const float* b, std::size_t n, double out[4]);
// Sum of a[i] * a[i].
double lane_norm2(const float* a, std::size_t n);

// 1 - dot / sqrt(norm_a * norm_b); 1 when either vector has no length.
inline double cosine_from_parts(double dot, double norm_a, double norm_b);

// True when the running CPU has AVX2 (checked once).
bool cpu_has_avx2();

// The AVX2 form of a kernel where it was built (non-null) and the running
// CPU has it, else the portable form.
template <class Fn>
Fn kernel_for_cpu(Fn avx2, Fn portable) {
  return avx2 != nullptr && cpu_has_avx2() ? avx2 : portable;
}

}  // namespace kelno::store

#include <cmath>

namespace kelno::store {
inline double cosine_from_parts(double dot, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 1.0;
  return 1.0 - dot / std::sqrt(norm_a * norm_b);
}
}  // namespace kelno::store
