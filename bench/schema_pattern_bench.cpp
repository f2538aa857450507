// Checking 1,000 strings against an items schema whose pattern is costly to
// compile (`a|\pL{300}`), beside its baseline in the same run: the same
// pattern compiled once by hand and matched against the same strings. Each
// round uses a pattern text of its own, so the schema check pays its one
// compile every round. The ratio counter is the check's time over the
// baseline's (1 is the floor); `compile_seconds` is one compile, what a
// check that compiled per string would pay a thousand times.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "core/schema/instance_validator.hpp"
#include "core/schema/schema_validator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_ItemsPatternOver1000Strings(benchmark::State& state) {
  nlohmann::json instance = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) instance.push_back(i % 2 == 0 ? "xa" : "ba");
  int round = 0;
  for (auto _ : state) {
    // A distinct alternative per round keeps the compiled form of an earlier
    // round from being reused.
    const std::string pattern = "a|\\pL{300}|q" + std::to_string(round++) + "q";
    const nlohmann::json schema = {{"type", "array"}, {"items", {{"type", "string"}, {"pattern", pattern}}}};
    auto t0 = Clock::now();
    auto verdict = kelno::core::validate_instance_rec(instance, schema);
    const double ours = since(t0);

    t0 = Clock::now();
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kelno::core::kSchemaPatternSizeLimit);
    re2::RE2 re(pattern, options);
    const double compile = since(t0);
    std::size_t matched = 0;
    for (const auto& s : instance) {
      const auto& text = s.get_ref<const std::string&>();
      matched += re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re) ? 1 : 0;
    }
    const double baseline = since(t0);
    if (verdict || matched != instance.size()) state.SkipWithError("every string should match");
    state.counters["seconds"] = ours;
    state.counters["baseline_seconds"] = baseline;
    state.counters["compile_seconds"] = compile;
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0.0;
  }
}
BENCHMARK(BM_ItemsPatternOver1000Strings)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
