// Parse time of typical CAL texts: a RECALL with WHERE, WITH and FORMAT, and
// a multi-source ASSEMBLE.
#include <benchmark/benchmark.h>

#include "cal/parser/parser.hpp"

namespace {

void BM_ParseRecall(benchmark::State& state) {
  const char* text =
      "RECALL facts ABOUT \"travel plans\" WHERE subject = \"alice\" AND confidence > 0.5 LIMIT 20 "
      "WITH dedup, recency_weight(0.6), provenance FORMAT json";
  for (auto _ : state) benchmark::DoNotOptimize(kelno::cal::parse_with_params(text));
}
BENCHMARK(BM_ParseRecall);

void BM_ParseAssemble(benchmark::State& state) {
  const char* text =
      "ASSEMBLE \"brief\" FOR \"planner\" FROM prefs: RECALL facts WHERE relation IS PREFERENCE LIMIT 10, "
      "recent: (RECALL events RECENT 5), pinned: PIN LITERAL \"be concise\" BUDGET 2000 "
      "PRIORITY prefs > recent > pinned FORMAT markdown WITH dedup(subject)";
  for (auto _ : state) benchmark::DoNotOptimize(kelno::cal::parse_with_params(text));
}
BENCHMARK(BM_ParseAssemble);

}  // namespace
