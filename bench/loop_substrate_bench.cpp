// The loop's store-backed reads and its state write. grains_of_type("fact")
// over 100,000 facts without a namespace (the op-log walk, one get per
// entry) beside the same read with a namespace (one recent read); and
// load_state + store_state of a 2 MB state beside the store's plain add of
// a fact of that size. Each pair runs in one iteration and the ratio is a
// counter. The memory is built once in a temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "core/json/json_writer.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

using namespace kelno;

// Must be a multiple of kChunk, because the constructor sends only full chunks: 100,000 facts go
// out as 100 batches. The reads are also checked against this number.
constexpr int kFacts = 100000;
constexpr int kChunk = 1000;

// Ends the whole process rather than one benchmark. std::exit still destroys finished static
// objects, so a failure after the memory has been built removes its directory as well.
[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "loop_substrate_bench: %s failed: %s\n", what, message.c_str());
  std::exit(1);
}

struct Memory {
  std::string dir;
  std::shared_ptr<cal::KelnoFacade> facade;

  Memory() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the real name
    // is known only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-loop-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", "no temporary directory");
    dir = tmpl;
    auto opened = store::open_internal(dir + "/m.db", store::KelnoOptions{}, store::TelemetryMode::Off);
    if (!opened) fail("open", opened.error().to_string());
    facade = cal::KelnoFacade::with_session(std::move(*opened), "shared", std::nullopt);
    std::vector<cal::BatchItem> items;
    for (int i = 0; i < kFacts; ++i) {
      // Quotient and remainder by 5,000 make each pair of subject and relation unique: 12,345
      // becomes s-2345 with r-2. The namespace is given on each item because the session itself
      // was opened with "shared".
      items.push_back(cal::BatchItem{"fact",
                                     {{"subject", "s-" + std::to_string(i % 5000)},
                                      {"relation", "r-" + std::to_string(i / 5000)},
                                      {"object", "value " + std::to_string(i)},
                                      {"namespace", "team"}}});
      if (items.size() == kChunk) {
        if (auto w = facade->cal_add_batch(items); !w) fail("add_batch", w.error().to_string());
        items.clear();
      }
    }
  }
  ~Memory() {
    // The facade is let go before its files are deleted.
    facade.reset();
    // The overload with an error code reports failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Memory& memory() {
  static Memory m;
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every fact lies in the namespace "team", so both reads have to return the same 100,000 grains.
// The count is checked outside the timed spans.
void BM_GrainsOfTypeFact(benchmark::State& state) {
  Memory& m = memory();
  loop_adapter::BorrowedSubstrate sub(*m.facade);
  double walk = 0, scoped = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto all = sub.grains_of_type("fact", std::nullopt, {});
    walk = seconds_since(t0);
    if (!all || all->size() != kFacts) fail("walk", all ? "wrong count" : all.error().to_string());
    t0 = std::chrono::steady_clock::now();
    auto team = sub.grains_of_type("fact", "team", {});
    scoped = seconds_since(t0);
    if (!team || team->size() != kFacts) fail("scoped", team ? "wrong count" : team.error().to_string());
  }
  state.counters["walk_s"] = walk;
  state.counters["namespace_s"] = scoped;
  state.counters["walk_over_namespace"] = scoped > 0 ? walk / scoped : 0;
}
BENCHMARK(BM_GrainsOfTypeFact)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StateRoundTrip(benchmark::State& state) {
  Memory& m = memory();
  loop_adapter::BorrowedSubstrate sub(*m.facade);
  core::Json value = core::Json::object();
  // Grows until there are 20,000 keys; with 96 characters each, the values alone come to 1.92 MB.
  for (int i = 0; value.size() < 20000; ++i) value["k" + std::to_string(i)] = std::string(96, 'x');
  double round_trip = 0, plain_add = 0;
  int n = 0;
  for (auto _ : state) {
    // Changes the state on each iteration, so the same value is never stored twice. The increment
    // also gives the plain fact below a new ending each time.
    value["turn"] = n++;
    auto t0 = std::chrono::steady_clock::now();
    if (auto l = sub.load_state(); !l) fail("load_state", l.error().to_string());
    if (auto w = sub.store_state(value); !w) fail("store_state", w.error().to_string());
    round_trip += seconds_since(t0);
    // Serialising the value for the plain fact happens between the two timed spans and counts
    // towards neither.
    core::Fact plain("bench", "plain", core::write_sorted(value) + std::to_string(n));
    plain.common().namespace_ = "bench";
    t0 = std::chrono::steady_clock::now();
    if (auto a = m.facade->with_store([&](store::Kelno& s) { return store::add(s, plain); }); !a) {
      fail("add", a.error().to_string());
    }
    plain_add += seconds_since(t0);
  }
  // By now n equals the number of iterations, which turns the summed seconds into a mean in
  // milliseconds.
  state.counters["round_trip_ms"] = 1000 * round_trip / n;
  state.counters["plain_add_ms"] = 1000 * plain_add / n;
  state.counters["round_trip_over_add"] = plain_add > 0 ? round_trip / plain_add : 0;
}
BENCHMARK(BM_StateRoundTrip)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
