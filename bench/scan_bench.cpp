// Tier-0 scanning of a 4 KiB text: the built-in rules alone, and the whole
// scan (normalisation, rules, overlap resolution) under the default policy.
#include <benchmark/benchmark.h>

#include <string>

#include "core/anon/scan.hpp"
#include "core/anon/tier0.hpp"

namespace {

// One paragraph, repeated to a fixed size, is the input of both benchmarks, so their figures can
// be compared directly. The text is made before the timed loop, each iteration scans all of it
// again, and the bytes scanned are reported so that the library can print a throughput.
std::string sample_text() {
  const std::string paragraph =
      "Hello team, this is Ana Díaz from accounts. Please reach me at ana.diaz@example.com or call "
      "+1 415 555 0100 before 2024-05-13. The card on file is 4111 1111 1111 1111 and my ssn is "
      "123456789; the server at 10.20.30.40 logged key sk-abcdefghijklmnop1234. Nothing else here, "
      "just ordinary words about budgets, schedules and the weather in the mountains this week.\n";
  std::string text;
  while (text.size() < 4096) text += paragraph;
  // Eleven whole copies fit in 4,096 bytes, so the twelfth is cut partway and the text ends in the
  // middle of a paragraph.
  text.resize(4096);
  return text;
}

void BM_RunTier0(benchmark::State& state) {
  const std::string text = sample_text();
  for (auto _ : state) {
    auto found = kelno::core::anon::run_tier0(text, {}, {}, {});
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RunTier0);

void BM_ScanWithDefaultPolicy(benchmark::State& state) {
  const std::string text = sample_text();
  // A default-constructed policy, made once so that its construction stays out of the timing.
  const kelno::core::anon::AnonPolicy policy;
  for (auto _ : state) {
    auto outcome = kelno::core::anon::scan_with(text, policy, {}, {});
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanWithDefaultPolicy);

}  // namespace
