// The trigger evaluator's steady state.
//
// BM_DeclarationRead / BM_PassNoneDue: 4,096 interval triggers whose next
// due instant lies ahead. The pass reads the declarations, resolves each
// chain and state row and skips every trigger; the baseline is the
// declaration read alone, so the ratio line shows what the per-trigger
// work adds (target: the whole pass under 50 ms).
//
// BM_NextDueUtc / BM_NextDueNewYork: next_due_after of "*/5 * * * *" in UTC
// and in America/New_York (target: under 5 us in the zone).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/trigger.hpp"
#include "core/grain/workflow.hpp"
#include "core/schedule/schedule.hpp"
#include "store/edges/trigger_state.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "trigger/evaluator.hpp"

namespace {

using namespace kelno;

// BM_PassNoneDue compares its skip count with this number, so the fixture must store exactly this
// many triggers in the namespace being read.
constexpr int kTriggers = 4096;
// Milliseconds since the Unix epoch. The evaluator gets it through a fixed clock, so what is due
// does not depend on when the benchmark runs.
constexpr std::int64_t kNow = 1'700'000'000'000;

struct Fixture {
  std::string dir;
  std::shared_ptr<cal::KelnoFacade> facade;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-trigger-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, hence the writable string. The
    // resulting path is copied into dir for the destructor.
    dir = mkdtemp(tmpl.data());
    store::KelnoOptions options;
    auto opened = store::open_internal(dir + "/m.db", options, store::TelemetryMode::Off);
    facade = cal::KelnoFacade::with_session(std::move(*opened), "team", "bench");
    core::Workflow wf({"step"});
    wf.common().namespace_ = "team";
    // The workflow is stored first because the triggers below refer to it by its hash in hex.
    const std::string workflow =
        facade->with_store([&](store::Kelno& s) { return store::add(s, wf); })->to_hex();
    std::vector<core::Trigger> triggers;
    triggers.reserve(kTriggers);
    for (int i = 0; i < kTriggers; ++i) {
      core::Trigger t(core::TriggerKind::Interval, workflow);
      // Intervals run from 60 to 4155 seconds, so no two triggers have the same content.
      t.interval_secs = 60 + static_cast<std::uint32_t>(i);
      t.common().namespace_ = "team";
      triggers.push_back(std::move(t));
    }
    std::vector<const core::AddableDyn*> batch;
    // The batch points into triggers, which is complete by now; growing it before the add returns
    // would leave the pointers dangling.
    for (const auto& t : triggers) batch.push_back(&t);
    auto hashes = facade->with_store([&](store::Kelno& s) { return store::add_batch_inner(s, batch); });
    store::TriggerState ahead;
    // One hour past kNow, so the pass finds nothing due however short a trigger's interval is.
    ahead.next_due_at = kNow + 3'600'000;
    for (const auto& h : *hashes)
      facade->with_store([&](store::Kelno& s) { return store::put_trigger_state(s, h.to_hex(), std::nullopt, ahead); });
  }
  ~Fixture() {
    // The facade is released before its directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    facade.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built on first use and shared by the two evaluator benchmarks, so running just the cron
  // benchmarks does not create a database.
  static Fixture f;
  return f;
}

trigger::Evaluator evaluator() {
  return trigger::Evaluator::read_only(fixture().facade, std::make_shared<trigger::FixedClock>(kNow), "team");
}

// Handed from BM_DeclarationRead to BM_PassNoneDue, which relies on the order of registration. It
// stays 0 when the read benchmark is filtered out, and the ratio line is then not printed.
double g_read_ms = 0;

void BM_DeclarationRead(benchmark::State& state) {
  const auto ev = evaluator();
  for (auto _ : state) benchmark::DoNotOptimize(ev.declarations());
  // A second measurement outside the library's loop, the mean of five reads, gives a figure the
  // next benchmark can use.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(ev.declarations());
  g_read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5;
}
BENCHMARK(BM_DeclarationRead)->Unit(benchmark::kMillisecond);

void BM_PassNoneDue(benchmark::State& state) {
  const auto ev = evaluator();
  auto options = trigger::EvalOptions::defaults();
  for (auto _ : state) {
    auto report = ev.run(options);
    // A pass that fired or otherwise handled some trigger would measure different work, so it is
    // marked as an error.
    if (!report || report->skipped_not_due != kTriggers) state.SkipWithError("the pass did not skip every trigger");
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(ev.run(options));
  const double pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5;
  if (g_read_ms > 0)
    std::printf("pass over %d declarations, none due: %.1f ms; declaration read alone %.1f ms (ratio %.2f)\n",
                kTriggers, pass_ms, g_read_ms, pass_ms / g_read_ms);
}
BENCHMARK(BM_PassNoneDue)->Unit(benchmark::kMillisecond);

core::Trigger every_five_minutes(const char* zone) {
  core::Trigger t(core::TriggerKind::Schedule, std::string(64, 'a'));
  t.cron = "*/5 * * * *";
  // A null zone leaves config unset, which gives the UTC case.
  if (zone != nullptr) t.config = core::Json{{"int:timezone", zone}};
  return t;
}

double g_utc_ns = 0;

double time_next_due(const core::Trigger& t) {
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t after = kNow;
  for (int i = 0; i < 20'000; ++i) {
    auto next = core::schedule::next_due_after(t, after);
    // Each due instant becomes the next starting point, so the calls walk along the schedule. In
    // UTC the first step goes from 1'700'000'000'000 to 1'700'000'100'000, and the later ones are
    // 300'000 ms each. With no next instant the walk moves on by 1 ms.
    after = next && *next ? **next : after + 1;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 20'000;
}

void BM_NextDueUtc(benchmark::State& state) {
  const auto t = every_five_minutes(nullptr);
  std::int64_t after = kNow;
  for (auto _ : state) {
    auto next = core::schedule::next_due_after(t, after);
    benchmark::DoNotOptimize(next);
    // Moving one second per call varies the input while staying near kNow, unlike the five-minute
    // steps of time_next_due.
    after += 1000;
  }
  g_utc_ns = time_next_due(t);
}
BENCHMARK(BM_NextDueUtc)->Unit(benchmark::kMicrosecond);

void BM_NextDueNewYork(benchmark::State& state) {
  const auto t = every_five_minutes("America/New_York");
  std::int64_t after = kNow;
  for (auto _ : state) {
    auto next = core::schedule::next_due_after(t, after);
    benchmark::DoNotOptimize(next);
    after += 1000;
  }
  const double zoned = time_next_due(t);
  // The UTC benchmark is registered first and sets this figure; without it there is nothing to
  // compare with.
  if (g_utc_ns > 0)
    std::printf("next_due_after \"*/5 * * * *\": America/New_York %.2f us, UTC %.2f us (ratio %.2f)\n", zoned / 1e3,
                g_utc_ns / 1e3, zoned / g_utc_ns);
}
BENCHMARK(BM_NextDueNewYork)->Unit(benchmark::kMicrosecond);

}  // namespace
