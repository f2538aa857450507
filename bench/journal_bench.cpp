// Reading a long run's journal back, and replaying it. The run: a root node
// fanning out to ten nodes that each loop on themselves a thousand times,
// 10,001 effects (20,002 tool grains) and 1,001 checkpoints, driven through
// the step machine and journaled the way the drive loop journals.
// Targets: journal::load at most twice the time of paging the same grains
// with bare store::run_grains (the baseline, `vs_baseline` is our time over
// it); shadow_one of the run under its own plan under one second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/workflow.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_records.hpp"
#include "run/locked_run.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "run/step_context.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/step.hpp"
#include "store/edges/run_reads.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

using kelno::core::Json;
namespace core = kelno::core;
namespace run = kelno::run;
namespace run_core = kelno::run_core;
namespace store = kelno::store;
using run_core::step::Command;
using run_core::step::EventIn;

// Each node after the root runs once because the root leads to it and kLoops more times through
// its own edge, so 1 + 999 = 1,000 times. Ten such nodes and the root give 10,001 effects.
constexpr std::size_t kWidth = 10;
constexpr std::uint32_t kLoops = 999;

// Owns what both benchmarks read: the store's directory, the facade over it, the plan graph and
// the plan's address. The constructor opens the store and then journals the whole run, so a
// finished Run has its journal already written.
struct Run {
  std::filesystem::path dir;
  std::shared_ptr<kelno::cal::KelnoFacade> facade;
  // Holds a placeholder until drive() has stored the workflow and put its address here.
  core::Hash plan_hash = core::Hash(core::Hash::Bytes{});
  std::unique_ptr<run_core::PlanGraph> plan;
  std::size_t grains = 0;
  std::size_t checkpoints = 0;

  Run() {
    // The process id keeps two bench processes from sharing a directory. Clearing it first removes
    // what an earlier process with the same id may have left, which would otherwise be opened as
    // part of this run.
    dir = std::filesystem::temp_directory_path() / ("kelno-journal-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = store::open_internal((dir / "m.db").string(), store::KelnoOptions{}, store::TelemetryMode::Off);
    if (!opened) std::abort();
    facade = kelno::cal::KelnoFacade::with_session(std::move(*opened), "team", "runner");
    drive();
  }
  ~Run() {
    // Members are destroyed only after this body, so without the reset the facade would still be
    // held while its files are being deleted.
    facade.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs f on the store through the facade and hands back what f returns, by value.
  template <class F>
  auto with(F&& f) {
    return facade->with_store(std::forward<F>(f));
  }

  // Stores the tools and the workflow, resolves a manifest, then plays both sides of the step
  // machine: it journals the commands of each step, makes up a success for each dispatched effect
  // and feeds those outcomes to the next step.
  void drive() {
    std::vector<std::string> nodes{"root"};
    for (std::size_t i = 0; i < kWidth; ++i) nodes.push_back("w" + std::to_string(i));
    core::Workflow wf(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      wf.edges.push_back({"root", nodes[i], std::nullopt, std::nullopt});
      wf.edges.push_back({nodes[i], nodes[i], std::nullopt, kLoops});
    }
    // The definitions are stored before the workflow because its bindings need their addresses,
    // and the workflow must be complete when it is added.
    for (const std::string& n : nodes) {
      core::Tool t(n);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 1;
      auto h = with([&](store::Kelno& s) { return store::add(s, t); });
      if (!h) std::abort();
      // Bound by address: resolving a node by its tool's name scans every
      // tool grain of the namespace, the journal's included.
      wf.bindings[n] = h->to_hex();
    }
    wf.common().namespace_ = "team";
    wf.common().created_at = 1;
    plan_hash = *with([&](store::Kelno& s) { return store::add(s, wf); });
    plan = std::make_unique<run_core::PlanGraph>(*run_core::PlanGraph::build(wf));
    run::manifest::ResolveArgs args{"team", "bench", plan_hash, plan.get(), "agent:me", {}, std::nullopt, Json::object(), false};
    auto manifest = run::locked_run(*facade, [&](store::Kelno& s) { return run::manifest::resolve(s, args); });
    if (!manifest) std::abort();
    // The run needs about 1,001 supersteps, one for the root and 1,000 for the looping nodes, so
    // the budget must stay above that. It is set before the manifest is persisted and before the
    // step environment is built, so both see the same limit.
    manifest->budgets.max_supersteps = 5000;
    if (!with([&](store::Kelno& s) { return run::manifest::persist_with_input(*manifest, s, "team", std::nullopt); }))
      std::abort();
    const run_core::step::StepEnv env = run::step_env_for(*plan, *manifest, {}, {});

    run_core::SchedulerState state = run_core::SchedulerState::make("bench", *plan);
    // Simulated time, moved on by 1,000 per step. Results are stamped clock + 1, so the first
    // round writes intents at 1,000,000 and results at 1,000,001, and the next round's intents
    // follow at 1,001,000.
    std::uint64_t clock = 1'000'000;
    std::vector<EventIn> events{EventIn::Clock{clock}, EventIn::Start{Json::object()}};
    // Address of the last checkpoint written, passed to the next one; empty for the first.
    std::optional<core::Hash> previous;
    for (;;) {
      // The state is moved into the step and must be taken back from its result before anything
      // reads it; the superstep used for the grains below is that of the new state.
      auto [next, commands] = run_core::step::step(env, std::move(state), events);
      state = std::move(next);
      events.clear();
      // Intents of a superstep go in one batch and their results in another,
      // which is what a journal holds, written faster than one at a time.
      std::vector<core::Tool> intents;
      // Each dispatch adds one element to intents, results and done, in the same order.
      std::vector<core::Tool> results;
      std::vector<EventIn> done;
      bool finished = false;
      for (const Command& c : commands) {
        if (const auto* d = std::get_if<Command::Dispatch>(&c.value)) {
          core::Tool i = run::journal::base_tool(d->key, d->executor, "team", plan_hash, clock, "agent:me");
          i.status = core::ExecutionStatus::Pending;
          i.input = *d->input;
          run::journal::key_extras(i, d->key, state.superstep, "bench");
          intents.push_back(std::move(i));
          run_core::EffectOutcome o = run_core::EffectOutcome::Success{Json{{d->key.node, d->key.attempt}}, {12, 3, 4, 5}};
          results.push_back(run::journal::result_tool("team", "bench", plan_hash, d->key, d->executor, o,
                                                      state.superstep, clock + 1, "agent:me"));
          // The outcome is moved away here, so the result grain has to be built from it first.
          done.push_back(EventIn::EffectDone{d->key, std::move(o)});
        } else if (const auto* cp = std::get_if<Command::Checkpoint>(&c.value)) {
          // A checkpoint is written at once, while the tool grains of the same command list wait
          // for the batches below.
          previous = *with([&](store::Kelno& s) {
            return run::journal::write_checkpoint(s, "team", "bench", *cp->form.state, cp->record,
                                                  static_cast<std::int64_t>(clock), previous, "agent:me");
          });
          ++checkpoints;
          ++grains;
        } else if (std::holds_alternative<Command::Finish>(c.value)) {
          // Only noted here, so that the remaining commands and both batches are still written
          // before the loop ends.
          finished = true;
        }
      }
      // Intents go first, so that no result is stored ahead of its intent. The pointers refer into
      // the vectors, which must not change until the batch has been added.
      for (auto* batch : {&intents, &results}) {
        std::vector<const core::AddableDyn*> ptrs;
        for (const core::Tool& t : *batch) ptrs.push_back(&t);
        if (!ptrs.empty() && !with([&](store::Kelno& s) { return store::add_batch_inner(s, ptrs); })) std::abort();
        grains += ptrs.size();
      }
      // Every effect is answered within its own round, so an empty done means that no outcome is
      // left to move the run forward.
      if (finished || done.empty()) break;
      clock += 1000;
      events.push_back(EventIn::Clock{clock});
      for (EventIn& e : done) events.push_back(std::move(e));
    }
  }
};

// Built on the first call, by whichever benchmark runs first and ahead of its timed loop, then
// shared until the process exits.
Run& the_run() {
  static Run run;
  return run;
}

template <class F>
double seconds(F&& f, int reps = 5) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// Pages by sequence number and stops at the first short page: 1,100 grains come as 512, 512 and
// 76. When the count is an exact multiple of 512, one more empty page ends the loop.
std::size_t page_bare(Run& r) {
  std::size_t n = 0;
  auto paged = r.with([&](store::Kelno& s) -> core::Result<void> {
    std::int64_t cursor = 0;
    for (;;) {
      auto page = store::run_grains(s, "team", "bench", cursor, 512);
      if (!page) return std::unexpected(page.error());
      n += page->size();
      // An empty page has no last element to take a cursor from.
      if (!page->empty()) cursor = page->back().seq;
      if (page->size() < 512) return {};
    }
  });
  if (!paged) std::abort();
  return n;
}

void BM_JournalLoad(benchmark::State& state) {
  Run& r = the_run();
  for (auto _ : state) {
    auto view = r.with([&](store::Kelno& s) { return run::journal::load(s, "team", "bench"); });
    benchmark::DoNotOptimize(view);
  }
  // Both means are taken after the timed loop, when the journal has already been read, and both go
  // through the same store access, so the ratio compares the reading itself.
  const double base = seconds([&] { benchmark::DoNotOptimize(page_bare(r)); });
  const double ours = seconds([&] {
    auto view = r.with([&](store::Kelno& s) { return run::journal::load(s, "team", "bench"); });
    benchmark::DoNotOptimize(view);
  });
  auto view = r.with([&](store::Kelno& s) { return run::journal::load(s, "team", "bench"); });
  state.counters["grains"] = static_cast<double>(page_bare(r));
  state.counters["entries"] = static_cast<double>(view->entries.size());
  state.counters["checkpoints"] = static_cast<double>(view->checkpoints.size());
  state.counters["baseline_ms"] = base * 1000;
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_JournalLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShadowOwnPlan(benchmark::State& state) {
  Run& r = the_run();
  const run::shadow::ShadowCtx ctx{r.facade, "agent:me", nullptr, false};
  for (auto _ : state) {
    auto run = ctx.shadow_one("bench", "team", *r.plan, r.plan_hash, std::nullopt);
    if (!run || run->consistent != true) state.SkipWithError("the replay was not consistent");
    benchmark::DoNotOptimize(run);
  }
  const double base = seconds([&] { benchmark::DoNotOptimize(page_bare(r)); });
  // Two replays are averaged here instead of the default five; the target of one second is read
  // against this mean.
  const double ours = seconds([&] {
    auto run = ctx.shadow_one("bench", "team", *r.plan, r.plan_hash, std::nullopt);
    benchmark::DoNotOptimize(run);
  }, 2);
  state.counters["seconds"] = ours;
  state.counters["baseline_ms"] = base * 1000;
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_ShadowOwnPlan)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
