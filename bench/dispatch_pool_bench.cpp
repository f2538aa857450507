// The dispatch worker pool over the command executor:
// - 1,000 no-op tool calls (`printf '{}'`) through a pool of 4 workers,
//   wall time per call, beside a bare child-process run of the same
//   command line one after another (the baseline, same run); the counter
//   `ratio` is pool per call / bare per call.
// - 64 effects of 100 ms each through 4 workers: the wall time of the
//   whole batch (ideal: 16 rounds of 100 ms, about 1.6 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "run/executor/command_executor.hpp"
#include "run/executor/pool.hpp"

namespace {

using kelno::run::executor::CommandExecutor;
using kelno::run::executor::DispatchJob;
using kelno::run::executor::Pool;
using Clock = std::chrono::steady_clock;

DispatchJob job(std::uint32_t seq) {
  return DispatchJob{kelno::run_core::JournalKey{"bench", "", "n", 0, seq, kelno::run_core::EffectKind::Tool}, "k",
                     std::nullopt, std::nullopt, kelno::run_core::NodeExecutor::Host{"h", "t"},
                     kelno::core::Json::object()};
}

double run_pool(const std::string& command, std::uint32_t jobs, std::size_t workers) {
  CommandExecutor::Config config;
  config.command = command;
  auto pool = Pool::create(std::make_shared<CommandExecutor>(config), nullptr, workers);
  if (!pool) return 0;
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < jobs; ++i) pool->submit(job(i));
  for (std::uint32_t i = 0; i < jobs; ++i)
    if (!pool->recv()) break;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_bare(const std::string& command, std::uint32_t runs) {
  kelno::core::proc::SpawnPolicy policy;
  policy.env = kelno::core::proc::deny_secrets();
  policy.max_output_bytes = kelno::run::executor::kToolOutputCap;
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < runs; ++i)
    benchmark::DoNotOptimize(kelno::core::proc::run({"/bin/sh", {"-c", command}}, "{}", {}, policy));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_NoOpToolCalls(benchmark::State& state) {
  constexpr std::uint32_t kCalls = 1000;
  double pool_s = 0, bare_s = 0;
  for (auto _ : state) {
    pool_s += run_pool("printf '{}'", kCalls, 4);
    bare_s += run_bare("printf '{}'", kCalls);
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["pool_us_per_call"] = pool_s / n * 1e6;
  state.counters["bare_us_per_call"] = bare_s / n * 1e6;
  state.counters["ratio"] = bare_s > 0 ? pool_s / bare_s : 0;
}
BENCHMARK(BM_NoOpToolCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixtyFourSlowEffects(benchmark::State& state) {
  double wall = 0;
  for (auto _ : state) wall += run_pool("sleep 0.1; printf '{}'", 64, 4);
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SixtyFourSlowEffects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
