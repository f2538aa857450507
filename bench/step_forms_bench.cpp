// The step machine alone over a chain of N host tools, one superstep each,
// each adding a 160-byte member to the context, as verification replays the
// chain of run_chain_bench (results answered at once, no store): with the
// checkpoint forms kept from one checkpoint to the next, and with each form
// written whole (the baseline, as every checkpoint was made before). For
// N = 500 and 5,000 (KELNO_STEP_SIZES to change them): seconds for both,
// their ratio, and each one's growth from the smallest N. The chain's plan
// grows with N too, so what the forms leave is a pass over the per-node
// arrays per superstep. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/grain/workflow.hpp"
#include "run_core/step/step.hpp"

namespace {

namespace core = kelno::core;
namespace rc = kelno::run_core;
using rc::step::Command;
using rc::step::EventIn;

// Seconds to step the chain to its end, keeping the forms or not.
double replay_chain(std::uint64_t n, bool keep_forms) {
  std::vector<std::string> nodes;
  for (std::uint64_t i = 0; i < n; ++i) nodes.push_back("n" + std::to_string(i));
  core::Workflow wf(nodes);
  for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
  auto plan = rc::PlanGraph::build(wf);
  if (!plan) std::abort();
  rc::step::StepEnv env;
  env.plan = &*plan;
  env.max_supersteps = n + 16;
  for (const std::string& id : plan->nodes) env.executors.push_back(rc::NodeExecutor::Host{"hash-" + id, id});
  env.eval = rc::step::builtin_eval;
  rc::SchedulerState state = rc::SchedulerState::make("chain", *plan);
  rc::CheckpointForms forms;
  std::vector<EventIn> events{EventIn::Clock{1}, EventIn::Start{core::Json::object()}};
  const auto t0 = std::chrono::steady_clock::now();
  while (!events.empty()) {
    auto [next, commands] = keep_forms ? rc::step::step(env, std::move(state), events, forms)
                                       : rc::step::step(env, std::move(state), events);
    state = std::move(next);
    events.clear();
    for (const Command& c : commands)
      if (const auto* d = std::get_if<Command::Dispatch>(&c.value))
        events.push_back(EventIn::EffectDone{
            d->key, rc::EffectOutcome::Success{core::Json{{d->key.node, std::string(160, 'x')}}, {}}});
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<std::uint64_t> sizes() {
  const char* env = std::getenv("KELNO_STEP_SIZES");
  std::stringstream in(env != nullptr ? env : "500,5000");
  std::vector<std::uint64_t> out;
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

void BM_StepChainForms(benchmark::State& state) {
  for (auto _ : state) {
    std::printf("step machine over a chain of N supersteps, seconds:\n  %-8s%12s%12s%10s\n", "N", "kept forms",
                "whole forms", "ratio");
    std::vector<std::pair<double, double>> rows;
    const std::vector<std::uint64_t> ns = sizes();
    for (std::uint64_t n : ns) {
      // The two alternate, so that both see the same load.
      const double kept = replay_chain(n, true);
      const double whole = replay_chain(n, false);
      rows.emplace_back(kept, whole);
      std::printf("  %-8llu%12.3f%12.3f%9.1fx\n", static_cast<unsigned long long>(n), kept, whole, whole / kept);
      std::fflush(stdout);
    }
    for (std::size_t i = 1; i < rows.size(); ++i)
      std::printf("  growth %llu -> %llu (x%g): kept forms x%.1f, whole forms x%.1f\n",
                  static_cast<unsigned long long>(ns[0]), static_cast<unsigned long long>(ns[i]),
                  static_cast<double>(ns[i]) / static_cast<double>(ns[0]), rows[i].first / rows[0].first,
                  rows[i].second / rows[0].second);
  }
}

}  // namespace

BENCHMARK(BM_StepChainForms)->Iterations(1)->Unit(benchmark::kSecond);
