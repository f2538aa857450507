// CAL execution hot paths: a residual WHERE judged over a full scan window
// of grain results, hits turned into grain results, and a plan-cache hit
// against a fresh parse of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cal/exec/executor.hpp"
#include "cal/exec/hits.hpp"
#include "cal/exec/where_eval.hpp"

namespace {

using namespace kelno;

// Times separate CAL steps on input made in memory, with no store involved. One builder supplies
// the hits, which are measured while being converted and, already converted, serve as rows for the
// WHERE benchmarks. The two parse benchmarks share one statement, so their figures can be compared
// directly. Setup is done before each timing loop.
std::vector<cal::SearchHit> make_hits(int n) {
  std::vector<cal::SearchHit> hits;
  hits.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    core::Hash::Bytes bytes{};
    bytes.fill(static_cast<std::uint8_t>(i));
    // The first byte holds the high part of the index and the rest its low byte, so hashes stay
    // distinct up to 65,536 hits: 300 gives 1 followed by 44s.
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    core::DeserializedGrain grain{core::MgHeader{}, core::GrainType::Fact, {}, core::Hash(bytes)};
    grain.fields.emplace("subject", "user-" + std::to_string(i % 13));
    grain.fields.emplace("relation", "prefers");
    grain.fields.emplace("object", "green tea, sometimes coffee #" + std::to_string(i));
    grain.fields.emplace("confidence", 0.3 + (i % 7) / 10.0);
    // The object is stored as JSON text in one string field, so a path such as meta.source.turn
    // has to reach inside that string.
    grain.fields.emplace("meta", "{\"source\":{\"kind\":\"chat\",\"turn\":" + std::to_string(i) + "}}");
    hits.push_back(cal::SearchHit{std::move(grain), 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  }
  return hits;
}

// The text must be a valid condition, because the parse result is used unchecked. The condition is
// returned by value and outlives the parsed statement.
cal::Condition where_of(const std::string& text) {
  auto q = cal::parse_with_params("RECALL facts WHERE " + text);
  return std::get<cal::RecallStmt>(q->statement.node).where_clause->condition;
}

void BM_ResidualWhere(benchmark::State& state, const char* condition) {
  const auto grains = cal::hits_to_grain_results(make_hits(1000));
  const cal::Condition c = where_of(condition);
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const auto& g : grains) kept += cal::grain_condition_truth(g, c) == true ? 1 : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK_CAPTURE(BM_ResidualWhere, comparison, "confidence < 0.5");
// Of the 1000 rows, 77 match the subject and 11 the text (99 and 990 to 999); row 991 matches
// both, so 87 are kept.
BENCHMARK_CAPTURE(BM_ResidualWhere, or_contains, "subject = \"user-3\" OR object CONTAINS \"coffee #99\"");
BENCHMARK_CAPTURE(BM_ResidualWhere, embedded_json_path, "meta.source.turn > 500");

void BM_HitsToGrainResults(benchmark::State& state) {
  const auto hits = make_hits(1000);
  for (auto _ : state) benchmark::DoNotOptimize(cal::hits_to_grain_results(hits));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HitsToGrainResults);

constexpr const char* kStatement =
    "RECALL facts WHERE subject = \"user-3\" AND confidence > 0.4 AND object CONTAINS \"tea\" LIMIT 20";

void BM_PlanCacheHit(benchmark::State& state) {
  // One parse before the loop fills the cache, so the first timed call can already hit.
  cal::CalExecutor exec(cal::CalExecutorConfig{});
  (void)exec.parse_cached(kStatement);
  for (auto _ : state) benchmark::DoNotOptimize(exec.parse_cached(kStatement));
}
BENCHMARK(BM_PlanCacheHit);

void BM_ParseUncached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cal::parse_with_params(kStatement));
}
BENCHMARK(BM_ParseUncached);

}  // namespace
