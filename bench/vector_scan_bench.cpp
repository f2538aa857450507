// The nearest rows of the in-memory vector matrix, 100,000 random rows of
// 384 floats, k = 20: the scan with the coarse first pass beside the scan
// that computes every row's exact distance (the baseline, same run, same
// queries), on one thread (argument 0) and with three helpers (1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "store/vector/scan_pool.hpp"
#include "store/vector/vector_matrix.hpp"

namespace {

using kelno::store::MatrixFilter;
using kelno::store::ScanPool;
using kelno::store::VectorMatrix;

constexpr std::size_t kDim = 384;
constexpr std::size_t kRows = 100'000;
constexpr std::size_t kK = 20;

struct Data {
  VectorMatrix matrix{kDim};
  std::vector<std::vector<float>> queries;
  ScanPool pool{3};
};

const Data& data() {
  static const std::unique_ptr<Data> d = [] {
    auto out = std::make_unique<Data>();
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (std::size_t r = 0; r < kRows; ++r) {
      for (float& x : v) x = normal(rng);
      VectorMatrix::HashBytes h{};
      std::memcpy(h.data(), &r, sizeof r);
      out->matrix.append(static_cast<std::int64_t>(r + 1), v, h, 1, std::nullopt, std::nullopt, true);
    }
    for (int q = 0; q < 64; ++q) {
      for (float& x : v) x = normal(rng);
      out->queries.push_back(v);
    }
    return out;
  }();
  return *d;
}

const std::vector<std::int64_t> kNs = {1};

// Each iteration runs one query both ways, interleaved; the counters give
// both mean times and the ratio coded / exact.
void BM_NearestCodedVsExact(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  ScanPool* pool = state.range(0) != 0 ? &d.pool : nullptr;
  const MatrixFilter filter{kNs, std::nullopt, std::nullopt, false};
  using Clock = std::chrono::steady_clock;
  Clock::duration coded{};
  Clock::duration exact{};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& q = d.queries[i++ % d.queries.size()];
    auto t = Clock::now();
    auto fast = d.matrix.nearest(q, filter, kK, pool);
    coded += Clock::now() - t;
    t = Clock::now();
    auto slow = d.matrix.nearest_exact(q, filter, kK, pool);
    exact += Clock::now() - t;
    benchmark::DoNotOptimize(fast);
    benchmark::DoNotOptimize(slow);
  }
  const double n = static_cast<double>(std::max<std::size_t>(i, 1));
  const double coded_ms = std::chrono::duration<double, std::milli>(coded).count() / n;
  const double exact_ms = std::chrono::duration<double, std::milli>(exact).count() / n;
  state.counters["coded_ms"] = coded_ms;
  state.counters["exact_ms"] = exact_ms;
  state.counters["ratio"] = exact_ms > 0 ? coded_ms / exact_ms : 0;
}

BENCHMARK(BM_NearestCodedVsExact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
