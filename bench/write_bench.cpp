// Batch add into a memory file: serialization, preparation (dictionary,
// postings), the one write transaction with every index row. Each iteration
// of the 10k benchmarks writes 10,000 new facts into a fresh memory (the open
// is not timed): short objects, then sentence-long ones (fifteen words drawn
// from a 20,000-word vocabulary, so a dozen or more postings per fact and a
// growing vocabulary). The load benchmark writes 100,000 sentence facts in
// batches of 10,000 into one memory and reports the slowest batch as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// Words skewed towards the front of the vocabulary, as in prose.
std::vector<core::Fact> make_sentence_facts(std::size_t first, std::size_t n) {
  constexpr std::size_t kVocabulary = 20000;
  constexpr std::size_t kWords = 15;
  std::vector<core::Fact> facts;
  facts.reserve(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ first;
  for (std::size_t i = first; i < first + n; ++i) {
    std::string text;
    for (std::size_t w = 0; w < kWords; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const double u = static_cast<double>(x % 1000003) / 1000003.0;
      const auto word = static_cast<std::size_t>(u * u * u * kVocabulary);
      if (w > 0) text += ' ';
      text += "w" + std::to_string(word);
    }
    facts.emplace_back("doc-" + std::to_string(i), "text", std::move(text));
    facts.back().common().created_at = 1700000000000 + static_cast<std::int64_t>(i);
  }
  return facts;
}

std::vector<const core::AddableDyn*> as_batch(const std::vector<core::Fact>& facts) {
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(facts.size());
  for (const auto& f : facts) batch.push_back(&f);
  return batch;
}

// A fresh, empty memory file in `dir` (emptied first); null, with the
// benchmark marked failed, when the open fails.
std::unique_ptr<store::Kelno> open_fresh(benchmark::State& state, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = store::open_internal((dir / "m.db").string(), std::nullopt, store::TelemetryMode::Off);
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*store);
}

void run_batch10k(benchmark::State& state, const std::vector<core::Fact>& facts) {
  const std::size_t n = facts.size();
  const std::vector<const core::AddableDyn*> batch = as_batch(facts);
  const auto dir = std::filesystem::temp_directory_path() / "kelno-write-bench";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(state, dir);
    if (!store) return;
    state.ResumeTiming();
    auto r = store::add_batch_inner(*store, batch);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  std::filesystem::remove_all(dir);
}

void BM_AddBatch10k(benchmark::State& state) { run_batch10k(state, make_facts(10000)); }
BENCHMARK(BM_AddBatch10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AddBatch10kSentences(benchmark::State& state) { run_batch10k(state, make_sentence_facts(0, 10000)); }
BENCHMARK(BM_AddBatch10kSentences)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AddBatchLoad100k(benchmark::State& state) {
  constexpr std::size_t kBatch = 10000;
  constexpr std::size_t kBatches = 10;
  std::vector<std::vector<core::Fact>> batches;
  for (std::size_t b = 0; b < kBatches; ++b) batches.push_back(make_sentence_facts(b * kBatch, kBatch));
  const auto dir = std::filesystem::temp_directory_path() / "kelno-write-bench-load";
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(state, dir);
    if (!store) return;
    state.ResumeTiming();
    for (const auto& facts : batches) {
      const auto batch = as_batch(facts);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = store::add_batch_inner(*store, batch);
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBatches));
  state.counters["slowest_batch_per_s"] = static_cast<double>(kBatch) / slowest;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddBatchLoad100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
