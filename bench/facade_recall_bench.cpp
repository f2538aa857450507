// RECALL of one subject's 50 facts from a 100,000-grain memory, the way the
// Python handle runs it: CalExecutor::execute over a KelnoFacade, then the
// payload written as JSON text. The memory is built once per process
// (2,000 subjects x 50 relations, all current heads) in a temporary
// directory. Per-call p50/p95 are reported as counters next to the mean.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "store/open.hpp"

namespace {

using namespace kelno;

constexpr int kSubjects = 2000;
constexpr int kPerSubject = 50;
constexpr int kChunk = 1000;

// A line of prose of corpus-like length (about 15 words), varied per grain so
// that no two objects share their text.
std::string object_text(int subject, int relation) {
  static const char* const kWords[] = {"the",    "memory", "agent",   "prefers", "green",  "tea",
                                       "when",   "working", "late",   "on",      "kernel", "builds",
                                       "and",    "keeps",  "notes",   "about",   "every",  "failure"};
  constexpr int kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  unsigned x = static_cast<unsigned>(subject * 131 + relation * 7919 + 17);
  for (int w = 0; w < 14; ++w) {
    x = x * 1103515245U + 12345U;
    if (!out.empty()) out += ' ';
    out += kWords[(x >> 16) % kCount];
  }
  out += " #" + std::to_string(subject) + "." + std::to_string(relation);
  return out;
}

struct Memory {
  std::string dir;
  std::shared_ptr<cal::KelnoFacade> facade;
  std::unique_ptr<cal::CalExecutor> executor;
  double build_seconds = 0;

  Memory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-recall-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
    auto opened = store::open_internal(dir + "/m.db", store::KelnoOptions{}, store::TelemetryMode::Off);
    if (!opened) fail("open", opened.error().to_string());
    facade = cal::KelnoFacade::with_session(std::move(*opened), "shared", std::nullopt);

    const auto start = std::chrono::steady_clock::now();
    std::vector<cal::BatchItem> items;
    items.reserve(kChunk);
    for (int s = 0; s < kSubjects; ++s) {
      for (int r = 0; r < kPerSubject; ++r) {
        items.push_back(cal::BatchItem{"fact",
                                       {{"subject", "subj-" + std::to_string(s)},
                                        {"relation", "rel-" + std::to_string(r)},
                                        {"object", object_text(s, r)}}});
        if (items.size() == kChunk) flush(items);
      }
    }
    if (!items.empty()) flush(items);
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The handle's executor settings.
    cal::CalExecutorConfig config;
    config.max_limit = 1000;
    config.default_limit = 50;
    executor = std::make_unique<cal::CalExecutor>(config);
  }
  ~Memory() {
    executor.reset();
    facade.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  void flush(std::vector<cal::BatchItem>& items) {
    auto written = facade->cal_add_batch(items);
    if (!written) fail("add_batch", written.error().to_string());
    items.clear();
  }

  [[noreturn]] static void fail(const char* what, const std::string& message) {
    std::fprintf(stderr, "facade_recall_bench: %s failed: %s\n", what, message.c_str());
    std::exit(1);
  }
};

Memory& memory() {
  static Memory m;
  return m;
}

std::vector<std::string> statements() {
  std::vector<std::string> out;
  out.reserve(kSubjects);
  for (int s = 0; s < kSubjects; ++s) {
    // Spread over the key space so consecutive calls do not share pages.
    const int subject = static_cast<int>((static_cast<long long>(s) * 977) % kSubjects);
    out.push_back("RECALL facts WHERE subject = \"subj-" + std::to_string(subject) + "\" LIMIT 50");
  }
  return out;
}

void report(benchmark::State& state, std::vector<double>& us, std::size_t grains) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["grains_per_call"] = static_cast<double>(grains) / static_cast<double>(us.size());
  state.counters["build_s"] = memory().build_seconds;
}

// `with_json`: the payload written as JSON text, as the Python method returns
// it; without, the executor and facade alone.
void BM_RecallBySubject(benchmark::State& state, bool with_json) {
  Memory& m = memory();
  const auto texts = statements();
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t i = 0;
  std::size_t grains = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ % texts.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto result = m.executor->execute(text, *m.facade);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    if (with_json) {
      std::string json = core::write_sorted(result->payload_json());
      benchmark::DoNotOptimize(json.data());
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    grains += result->result_count;
  }
  report(state, us, grains);
}
BENCHMARK_CAPTURE(BM_RecallBySubject, with_payload_json, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecallBySubject, execute_only, false)->Unit(benchmark::kMicrosecond);

}  // namespace
