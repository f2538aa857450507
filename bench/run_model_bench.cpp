// The run model's hot paths: compiling a large plan, and writing and reading
// the checkpoint form of a large scheduler state. Targets: build of 10,000
// nodes and 20,000 edges under 20 ms; state write and read under 5 ms each.
// The baseline is nlohmann's own dump and parse of the same JSON, timed in
// the same run; the counter `vs_baseline` is our time over its time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/json/json.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/scheduler_state.hpp"

namespace {

using kelno::core::Json;
using namespace kelno::run_core;

// Fixed index arithmetic makes the plans and states here, so every run works on the same input.
// One workflow builder supplies the plan benchmark and also the plan under the large scheduler
// state, which the write and read benchmarks share. Those two run the library's timed loop first,
// then time our path and the baseline again with the helper below, and report the ratio of the two
// means.
template <class F>
double mean_seconds(F&& f, int reps = 20) {
  // The clock is read once around all the calls, so its own cost is spread over them; reps must be
  // above zero.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

kelno::core::Workflow big_workflow(std::size_t nodes, std::size_t edges) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < nodes; ++i) ids.push_back("node-" + std::to_string(i));
  kelno::core::Workflow wf(ids);
  // A spine keeps every node reachable; the other edges jump forward, some
  // with conditions, so the plan stays acyclic.
  for (std::size_t i = 0; i + 1 < nodes; ++i) wf.edges.push_back({ids[i], ids[i + 1], std::nullopt, std::nullopt});
  // The spine already holds nodes - 1 edges, so counting from there brings the total to edges:
  // 10,001 more for 10,000 nodes and 20,000 edges. A smaller edges value still leaves the whole
  // spine.
  for (std::size_t e = nodes - 1; e < edges; ++e) {
    const std::size_t from = (e * 7919) % (nodes - 1);
    // As from is at most nodes - 2, the divisor is at least 1 and the target lies between from + 1
    // and the last node. With 10,000 nodes, e = 10000 gives from 7919 and to 7920 + 10000 % 2080 =
    // 9600. This needs at least two nodes once the loop runs.
    const std::size_t to = from + 1 + (e % (nodes - from - 1));
    std::optional<std::string> cond;
    if (e % 3 == 0) cond = "result.ok == true";
    wf.edges.push_back({ids[from], ids[to], cond, std::nullopt});
  }
  return wf;
}

void BM_PlanBuild10kNodes20kEdges(benchmark::State& state) {
  const auto wf = big_workflow(10000, 20000);
  for (auto _ : state) {
    auto g = PlanGraph::build(wf);
    if (!g) state.SkipWithError(g.error().to_string().c_str());
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_PlanBuild10kNodes20kEdges)->Unit(benchmark::kMillisecond);

SchedulerState big_state() {
  const auto wf = big_workflow(1000, 1500);
  const PlanGraph plan = *PlanGraph::build(wf);
  SchedulerState s = SchedulerState::make("run-bench", plan);
  for (std::size_t i = 0; i < 1000; ++i) {
    s.node_state.set(i, i % 3 == 0 ? NodeState::DoneOk : NodeState::Waiting);
    s.attempt.set(i, static_cast<std::uint32_t>(i % 4));
    // Node 0 has no predecessor on the spine, and i - 1 would wrap there. For the others, i - 1 is
    // both the preceding node and the position of the joining edge in wf.edges.
    if (i > 0) s.in_res.resolve(i, i - 1, EdgeRes::Fired);
  }
  for (std::size_t a = 0; a < 200; ++a) {
    JournalKey key{"run-bench", "", plan.nodes[a], 1, 0, EffectKind::Tool};
    Ask ask{key.tool_call_id(), plan.nodes[a], "approve", Json{{"amount", a}, {"note", "please check"}}, 1700000000,
            true};
    // The entry's key and the ask's own id are the same string, taken from the journal key.
    s.pending_asks.emplace(ask.tool_call_id, PendingAsk{key, a, ask});
  }
  for (std::size_t f = 0; f < 50; ++f) {
    AbstractFlow flow;
    flow.messages.push_back(Json{{"role", "user"}, {"content", {{"instruction", plan.nodes[f]}, {"state", {}}}}});
    for (int m = 0; m < 6; ++m)
      flow.messages.push_back(Json{{"role", "assistant"}, {"content", "step " + std::to_string(m)}, {"score", 0.5}});
    // The next number lies just past the call still pending under 6.
    flow.next_effect_seq = 7;
    flow.pending_tools[6] = PendingToolCall{"call-6", "search", Json{{"q", "x"}}};
    s.abstract_flows.emplace(flow_key(f, ""), std::move(flow));
  }
  return s;
}

void BM_StateWrite1000Nodes(benchmark::State& state) {
  const SchedulerState s = big_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = kelno::core::write_sorted(scheduler_state_to_json(s));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The tree is made once, outside both measurements: our time covers converting the state and
  // writing it, the baseline only dumping a finished tree.
  const Json tree = scheduler_state_to_json(s);
  const double ours = mean_seconds([&] { benchmark::DoNotOptimize(kelno::core::write_sorted(scheduler_state_to_json(s))); });
  const double base = mean_seconds([&] { benchmark::DoNotOptimize(tree.dump()); });
  state.counters["vs_baseline"] = ours / base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StateWrite1000Nodes)->Unit(benchmark::kMillisecond);

void BM_StateRead1000Nodes(benchmark::State& state) {
  const std::string text = kelno::core::write_sorted(scheduler_state_to_json(big_state()));
  auto read = [&] {
    auto v = kelno::core::parse_buffered(text);
    return read_scheduler_state(*v);
  };
  for (auto _ : state) {
    auto s = read();
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  // Our time includes rebuilding the state from the parsed JSON, while the baseline stops at the
  // tree.
  const double ours = mean_seconds([&] { benchmark::DoNotOptimize(read()); });
  const double base = mean_seconds([&] { benchmark::DoNotOptimize(Json::parse(text)); });
  state.counters["vs_baseline"] = ours / base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateRead1000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace
