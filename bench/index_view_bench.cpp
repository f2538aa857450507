// What a batch add reads back from each record it has just made: the index
// view, the identities and the projected text of 10,000 sentence facts,
// read in place from the records (as preparation does) beside decoding each
// record whole and reading the same from the decoded fields, in the same
// iteration. Rates are records per second; `of_decode` is the full decode's
// time over the in-place read's (above 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/grain/fact.hpp"
#include "core/record/grain_reader.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/index_view.hpp"

namespace {

using namespace kelno;

constexpr std::size_t kRecords = 10000;

// Fifteen words per text from a 20,000-word vocabulary, skewed towards the
// front as in prose (the texts of batch_rows_bench).
std::vector<core::GrainRecord> sentence_records() {
  std::vector<core::GrainRecord> out;
  std::uint64_t x = 0xD1B54A32D192ED03ULL;
  for (std::size_t i = 0; i < kRecords; ++i) {
    std::string text = kelno::bench::skewed_sentence(x);
    core::Fact fact("doc-" + std::to_string(i), "text", std::move(text));
    fact.common().created_at = 1700000000000 + static_cast<std::int64_t>(i);
    out.push_back(*fact.serialize_dyn());
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_IndexView(benchmark::State& state) {
  const std::vector<core::GrainRecord> records = sentence_records();
  double in_place = 0;
  double decoded = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const core::GrainRecord& r : records) {
      benchmark::DoNotOptimize(store::decode_for_prep(std::span<const std::uint8_t>(r.bytes), false));
    }
    in_place += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const core::GrainRecord& r : records) {
      auto grain = core::deserialize_blob(std::span<const std::uint8_t>(r.bytes));
      benchmark::DoNotOptimize(store::extract_view(*grain));
      benchmark::DoNotOptimize(store::collect_identities(grain->fields, false));
      benchmark::DoNotOptimize(store::projected_text(*grain));
    }
    decoded += seconds_since(t0);
  }
  const double n = static_cast<double>(kRecords * state.iterations());
  state.counters["in_place_per_s"] = n / in_place;
  state.counters["decoded_per_s"] = n / decoded;
  state.counters["of_decode"] = decoded / in_place;
}
BENCHMARK(BM_IndexView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
