// Batch add into a memory file: serialization, preparation (dictionary,
// postings), the one write transaction with every index row. Each iteration
// writes 10,000 new facts into a fresh memory; the open is not timed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

using namespace kelno;

std::vector<core::Fact> make_facts(std::size_t n) {
  static const char* kObjects[] = {"tea", "coffee", "green tea with lemon", "the quick brown fox", "paris",
                                   "a long evening walk along the river", "42", "blue"};
  std::vector<core::Fact> facts;
  facts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    core::Fact f("user" + std::to_string(i % 997), "rel" + std::to_string(i % 13),
                 std::string(kObjects[i % 8]) + " " + std::to_string(i));
    f.common().created_at = 1700000000000 + static_cast<std::int64_t>(i);
    facts.push_back(std::move(f));
  }
  return facts;
}

void BM_AddBatch10k(benchmark::State& state) {
  const std::size_t n = 10000;
  const std::vector<core::Fact> facts = make_facts(n);
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  const auto dir = std::filesystem::temp_directory_path() / "kelno-write-bench";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = store::open_internal((dir / ("m" + std::to_string(round++) + ".db")).string(), std::nullopt,
                                      store::TelemetryMode::Off);
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = store::add_batch_inner(**store, batch);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    store->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddBatch10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
