// The duplicate sweep over 5,000 observations of one namespace: every pair
// is compared once (quadratic by design). Target: under 1 s. The baseline,
// timed in the same run, is the plain form of the same pair loop: ASCII
// words in std::set<std::string> intersected by std::set_intersection; the
// counter `vs_baseline` is the sweep's time over the baseline's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "loop/analyzers/duplicate_sweep.hpp"

namespace {

using namespace kelno::loop;

constexpr std::size_t kObservations = 5000;

std::vector<std::string> texts() {
  std::vector<std::string> out = kelno::bench::read_corpus(kObservations);
  // Without the shared corpus, sentences from a small vocabulary.
  for (std::size_t i = out.size(); i < kObservations; ++i) {
    std::string t;
    for (std::size_t w = 0; w < 12; ++w) t += "word" + std::to_string((i * 7919 + w * 104729) % 3000) + " ";
    out.push_back(std::move(t));
  }
  return out;
}

class Memory final : public SubstrateRead {
 public:
  explicit Memory(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      GrainRecord g;
      std::string n = std::to_string(i);
      g.hash = std::string(64 - n.size(), '0') + n;
      g.grain_type = "observation";
      g.ns = "shared";
      g.created_at_ms = static_cast<std::int64_t>(i);
      g.fields = {{"content", texts[i]}};
      observations_.push_back(std::move(g));
    }
  }
  CapabilitySet capabilities() const override { return {}; }
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view type, std::optional<std::string_view>,
                                                      const GrainQuery&) const override {
    if (type == "observation") return observations_;
    return std::vector<GrainRecord>{};
  }
  LoopResult<std::optional<GrainRecord>> grain(std::string_view) const override { return std::nullopt; }
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view>) const override { return {}; }
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view>) const override {
    return std::nullopt;
  }
  LoopResult<void> validate_plan(const kelno::core::Json&) const override { return {}; }
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view) const override { return std::nullopt; }
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view) const override { return std::nullopt; }
  LoopResult<std::optional<std::string>> address_of(const GrainSpec&) const override { return std::nullopt; }
  LoopResult<std::optional<kelno::core::Json>> plan_replay(std::string_view, const kelno::core::Json&) const override {
    return std::nullopt;
  }

 private:
  std::vector<GrainRecord> observations_;
};

std::size_t baseline(const std::vector<std::string>& texts, double threshold) {
  std::vector<std::set<std::string>> sets;
  for (const std::string& t : texts) {
    std::istringstream in(t);
    sets.emplace_back(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
  }
  std::vector<bool> taken(sets.size(), false);
  std::size_t groups = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (taken[i]) continue;
    bool grouped = false;
    for (std::size_t j = i + 1; j < sets.size(); ++j) {
      if (taken[j]) continue;
      std::vector<std::string> both;
      std::set_intersection(sets[i].begin(), sets[i].end(), sets[j].begin(), sets[j].end(), std::back_inserter(both));
      const double s = static_cast<double>(both.size()) /
                       static_cast<double>(sets[i].size() + sets[j].size() - both.size());
      if (s >= threshold) taken[j] = grouped = true;
    }
    groups += grouped ? 1 : 0;
  }
  return groups;
}

void BM_DuplicateSweep5000(benchmark::State& state) {
  const std::vector<std::string> corpus = texts();
  const Memory memory(corpus);
  const ParamMap params = {{"jaccard", 0.9}};
  const std::map<std::string, std::string> verdicts;
  const AnalyzeCtx ctx{std::nullopt, memory, params, {}, {}, verdicts, 0, nullptr};
  const DuplicateSweep sweep;

  const auto b0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(baseline(corpus, 0.9));
  const double base_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();

  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto drafts = sweep.analyze(ctx);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    benchmark::DoNotOptimize(drafts);
  }
  state.counters["sweep_ms"] = 1000.0 * total / static_cast<double>(runs);
  state.counters["baseline_ms"] = 1000.0 * base_s;
  state.counters["vs_baseline"] = (total / static_cast<double>(runs)) / base_s;
}
BENCHMARK(BM_DuplicateSweep5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
