// Tool-failure clustering over 100,000 tool grains (50 tools, a third of
// the calls failed with texts that differ in numbers, paths and case),
// beside the baseline every analyzer pays anyway: copying the same records
// out of the memory view. The view is in memory, so the figures are the
// analyzer's own work. The ratio of the two is a counter.
#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "loop/analyzers/tool_failure.hpp"

namespace {

using namespace kelno;
using namespace kelno::loop;

constexpr int kGrains = 100000;
// 400 days in milliseconds, 34,560,000,000, which needs the 64-bit literal. A fixed time keeps the
// records and the analysis independent of the real clock.
constexpr std::int64_t kNow = 400LL * 86'400'000;

// Hands out the prepared records, as the store-backed view hands out what
// it read.
class RecordedView final : public SubstrateRead {
 public:
  // Filled by view() and not changed afterwards.
  std::vector<GrainRecord> records;

  CapabilitySet capabilities() const override { return {}; }
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view, std::optional<std::string_view>,
                                                      const GrainQuery&) const override {
    // Returns a copy of all records and ignores type, namespace and query, so "ops" and "shared"
    // grains come back together. This copy is the baseline that BM_ToolFailureClustering times.
    return records;
  }
  // This and the remaining queries succeed with an empty answer rather than an error, so an
  // analyzer that asks sees nothing there.
  LoopResult<std::optional<GrainRecord>> grain(std::string_view) const override { return std::optional<GrainRecord>{}; }
  LoopResult<std::vector<HeadGroup>> heads(std::optional<std::string_view>) const override {
    return std::vector<HeadGroup>{};
  }
  LoopResult<std::optional<TelemetryView>> telemetry(std::optional<std::string_view>) const override {
    return std::optional<TelemetryView>{};
  }
  LoopResult<void> validate_plan(const core::Json&) const override { return {}; }
  LoopResult<std::optional<std::string>> tool_evalset(std::string_view) const override {
    return std::optional<std::string>{};
  }
  LoopResult<std::optional<std::vector<float>>> embed(std::string_view) const override {
    return std::optional<std::vector<float>>{};
  }
  LoopResult<std::optional<std::string>> address_of(const GrainSpec&) const override {
    return std::optional<std::string>{};
  }
  LoopResult<std::optional<core::Json>> plan_replay(std::string_view, const core::Json&) const override {
    return std::optional<core::Json>{};
  }
};

const char* const kErrors[] = {
    "Timeout after {n}s calling /api/items/{n}",
    "ERROR {n}: user {n} not found",
    "Connection refused by upstream host {n}",
    "Schema validation failed at field items[{n}]: expected integer",
    "permission denied: C:\\data\\run{n}\\out.json",
};

// Replaces every {n} with the same number, searching from the start each time. It ends because
// digits never form a new {n}. With 3, the second template becomes "ERROR 3: user 3 not found".
std::string fill_numbers(std::string text, int n) {
  for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}"))
    text.replace(at, 3, std::to_string(n));
  return text;
}

// Built on first call and shared. Each field follows from the index alone, so every run analyzes
// identical records.
RecordedView& view() {
  static RecordedView v = [] {
    RecordedView out;
    out.records.reserve(kGrains);
    for (int i = 0; i < kGrains; ++i) {
      const std::string seed = "tool call " + std::to_string(i);
      GrainRecord g;
      // Each seed is different, so every record gets its own 64-digit hash.
      g.hash = core::lower_hex(core::sha256(seed));
      g.grain_type = "tool";
      g.ns = i % 7 == 0 ? "ops" : "shared";
      // Times repeat every 1000 records and lie from 0 to 999 seconds before kNow.
      g.created_at_ms = kNow - (i % 1000) * 1000;
      const bool failed = i % 3 == 0;
      // 50 and 3 share no factor, so each tool has both failed and successful calls.
      g.fields = {{"tool_name", "tool-" + std::to_string(i % 50)}, {"is_error", failed}};
      if (failed) {
        // Within 150 consecutive calls each of the 50 tools fails exactly once, so i / 150 moves a
        // tool to the next text at each failure: tool-0 fails at 0, 150 and 300 with texts 0, 1
        // and 2. Using i % 5 would tie each tool to a single text, because i % 50 already fixes i
        // % 5.
        std::string text = fill_numbers(kErrors[(i / 150) % 5], i);
        // Done after the numbers are filled in, as upper-casing first would turn {n} into {N}.
        // Record 300 reads "CONNECTION REFUSED BY UPSTREAM HOST 300".
        if (i % 2 == 0)
          for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        g.fields["content"] = text;
        // Holds for every fourth failure, whatever its text says; the other failures have no such
        // field.
        if (i % 4 == 0) g.fields["failure_cause"] = "timeout";
      } else {
        g.fields["content"] = "ok";
      }
      out.records.push_back(std::move(g));
    }
    return out;
  }();
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ToolFailureClustering(benchmark::State& state) {
  // Fetched before the loop, so making the records is not timed.
  RecordedView& v = view();
  ToolFailureClustering analyzer;
  auto params = analyzer.manifest().resolve_params(core::Json::object());
  if (!params) {
    std::fprintf(stderr, "tool_failure_bench: %s\n", params.error().to_string().c_str());
    std::exit(1);
  }
  const std::map<std::string, std::string> verdicts;
  // The analyzer's time is kNow, the moment the records' times count back from.
  const AnalyzeCtx ctx{std::nullopt, v, *params, {}, {}, verdicts, kNow, nullptr};
  double copy = 0, analyze = 0;
  std::size_t drafts = 0;
  int n = 0;
  for (auto _ : state) {
    // Copy and analysis alternate within each iteration, so both see the same load on the machine.
    auto t0 = std::chrono::steady_clock::now();
    {
      // Freeing the copy is timed too: the analyzer frees its read as well.
      auto records = v.grains_of_type("tool", std::nullopt, {});
      benchmark::DoNotOptimize(records);
    }
    copy += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto out = analyzer.analyze(ctx);
    analyze += seconds_since(t0);
    // Checked after the time is taken. A failure ends the process, so no figures are printed for a
    // broken run.
    if (!out) {
      std::fprintf(stderr, "tool_failure_bench: %s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    // The input never changes, so the last iteration's count is the one reported.
    drafts = out->size();
    ++n;
  }
  state.counters["grains"] = kGrains;
  state.counters["drafts"] = static_cast<double>(drafts);
  // Seconds summed over n iterations become a mean in milliseconds. The ratio below divides the
  // sums, which equals the ratio of the means.
  state.counters["copy_ms"] = 1000 * copy / n;
  state.counters["analyze_ms"] = 1000 * analyze / n;
  state.counters["analyze_over_copy"] = copy > 0 ? analyze / copy : 0;
}
BENCHMARK(BM_ToolFailureClustering)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NormalizeSignature(benchmark::State& state) {
  std::vector<std::string> texts;
  // Each of the five templates is used 200 times, with a different number each time.
  for (int i = 0; i < 1000; ++i) texts.push_back(fill_numbers(kErrors[i % 5], i));
  // The templates are plain ASCII; this one adds accented letters in both cases.
  texts.push_back("\u00c9CHEC du chargement de /srv/\u00e9t\u00e9/123");
  std::size_t total = 0;
  for (auto _ : state)
    for (const auto& t : texts) total += normalize_signature(t).size();
  // Using the summed lengths keeps the calls from being optimized away.
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_NormalizeSignature)->Unit(benchmark::kMicrosecond);

}  // namespace
