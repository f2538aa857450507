// Address parsing and printing: on every request path that names a grain.
#include <benchmark/benchmark.h>

#include "core/hash.hpp"

namespace {

const std::string kAddress = "7de30955389153bb885f1a56ec802a4685c2f8d82a41419efec9fe233ceee187";

void BM_HashFromHex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelno::core::Hash::from_hex(kAddress));
}
BENCHMARK(BM_HashFromHex);

void BM_HashToHex(benchmark::State& state) {
  const auto hash = *kelno::core::Hash::from_hex(kAddress);
  for (auto _ : state) benchmark::DoNotOptimize(hash.to_hex());
}
BENCHMARK(BM_HashToHex);

}  // namespace
