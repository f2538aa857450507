// The step machine on wide supersteps. Targets: one superstep of a
// 1,000-node fan-out (dispatch, resolution of every result, close with its
// checkpoint JSON) at p50 under 10 ms; a close whose output carries a
// 4,096-entry `$send`, under 20 ms. The baseline is nlohmann's dump of the
// same checkpoint state, the floor of any checkpoint; `vs_baseline` is our
// time over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/step.hpp"

namespace {

using kelno::core::Json;
using namespace kelno::run_core;
using step::EventIn;

struct Fixture {
  PlanGraph plan;
  step::StepEnv env;

  explicit Fixture(std::size_t width) : plan(build(width)) {
    env.plan = &plan;
    for (const std::string& id : plan.nodes) env.executors.push_back(NodeExecutor::Host{"h-" + id, id});
    env.eval = step::builtin_eval;
  }

  // root -> w0 .. w{width-1}; w0 is also the `$send` target.
  static PlanGraph build(std::size_t width) {
    std::vector<std::string> ids{"root"};
    for (std::size_t i = 0; i < width; ++i) ids.push_back("w" + std::to_string(i));
    kelno::core::Workflow wf(ids);
    for (std::size_t i = 1; i < ids.size(); ++i) wf.edges.push_back({"root", ids[i], std::nullopt, std::nullopt});
    return *PlanGraph::build(wf);
  }

  JournalKey key(std::size_t node) const { return {"run", "", plan.nodes[node], 1, 0, EffectKind::Tool}; }

  // The state with superstep 1 open and root dispatched.
  SchedulerState started() const {
    auto [s, c] = step::step(env, SchedulerState::make("run", plan), {EventIn::Clock{1}, EventIn::Start{Json::object()}});
    return s;
  }
};

template <class F>
double mean_seconds(F&& f, int reps = 20) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

void BM_Superstep1000NodeFanOut(benchmark::State& state) {
  const Fixture f(1000);
  // Superstep 2 opened with its 1000 dispatches.
  auto [opened, ignored] = step::step(f.env, f.started(), {EventIn::EffectDone{f.key(0), EffectOutcome::Success{}}});
  std::vector<EventIn> results;
  for (std::size_t n = 1; n < f.plan.nodes.size(); ++n)
    results.push_back(EventIn::EffectDone{f.key(n), EffectOutcome::Success{Json{{"w" + std::to_string(n), n}}, {}}});
  const SchedulerState root_open = f.started();
  for (auto _ : state) {
    state.PauseTiming();
    SchedulerState s = root_open;
    state.ResumeTiming();
    // Close of superstep 1, dispatch of the 1000 nodes, then every result
    // and the close with its checkpoint.
    auto [mid, c1] = step::step(f.env, std::move(s), {EventIn::EffectDone{f.key(0), EffectOutcome::Success{}}});
    auto [done, c2] = step::step(f.env, std::move(mid), results);
    benchmark::DoNotOptimize(c2);
  }
  auto [final_state, c] = step::step(f.env, opened, results);
  const double base = mean_seconds([&] { benchmark::DoNotOptimize(scheduler_state_to_json(final_state).dump()); });
  const double ours = mean_seconds([&] {
    auto [mid, c1] = step::step(f.env, root_open, {EventIn::EffectDone{f.key(0), EffectOutcome::Success{}}});
    auto r = step::step(f.env, std::move(mid), results);
    benchmark::DoNotOptimize(r);
  });
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_Superstep1000NodeFanOut)->Unit(benchmark::kMillisecond);

void BM_CloseWith4096Sends(benchmark::State& state) {
  const Fixture f(1);
  Json entries = Json::array();
  for (int i = 0; i < 4096; ++i) entries.push_back(Json{{"node", "w0"}, {"input", {{"i", i}}}});
  const Json output = Json{{"$send", entries}};
  const SchedulerState root_open = f.started();
  // The pause keeps the next superstep closed, so only the close is timed.
  const std::vector<EventIn> batch{EventIn::EffectDone{f.key(0), EffectOutcome::Success{output, {}}},
                                   EventIn::PauseRequested{}};
  SchedulerState last;
  for (auto _ : state) {
    state.PauseTiming();
    SchedulerState s = root_open;
    state.ResumeTiming();
    auto [closed, commands] = step::step(f.env, std::move(s), batch);
    benchmark::DoNotOptimize(commands);
    state.PauseTiming();
    last = std::move(closed);
    state.ResumeTiming();
  }
  const double ours = mean_seconds([&] {
    auto r = step::step(f.env, root_open, batch);
    benchmark::DoNotOptimize(r);
  });
  const double base = mean_seconds([&] { benchmark::DoNotOptimize(scheduler_state_to_json(last).dump()); });
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_CloseWith4096Sends)->Unit(benchmark::kMillisecond);

}  // namespace
