// The first search of a freshly opened read-only handle (an empty engine page
// cache, no statement prepared, no posting list held) on a 100,000-text
// memory, beside SQLite FTS5's first bm25 OR query on a fresh connection to
// an FTS5 table of the same texts. Each query gets its own handle and its
// own connection; only the search is timed on both sides, the open is not.
// Counters: p50/p95 of both sides in microseconds and their ratio
// (kelno / FTS5, lower is better).
//
// Environment: CORPUS (default ../shared/bench/corpus-100k.txt.gz beside
// the repository), BENCH_DIR (default /tmp/kelno-bench). Both files are
// built once in BENCH_DIR.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/open.hpp"
#include "store/recall/hybrid.hpp"
#include "store/write/add_batch.hpp"
#include "bench_support.hpp"

namespace {

using kelno::bench::env_or;
using kelno::bench::percentile;

using namespace kelno;
using Clock = std::chrono::steady_clock;

const std::string& bench_dir() {
  static const std::string dir = env_or("BENCH_DIR", "/tmp/kelno-bench");
  return dir;
}

struct Files {
  std::string memory;
  std::string fts;
  std::vector<std::string> texts;
  std::string error;
};

std::string build_memory(const std::string& path, const std::vector<std::string>& texts) {
  std::filesystem::remove(path);
  std::filesystem::remove_all(path + ".blobs");
  auto opened = store::open_internal(path, std::nullopt, store::TelemetryMode::Off);
  if (!opened) return opened.error().to_string();
  for (std::size_t at = 0; at < texts.size(); at += 10000) {
    std::vector<core::Fact> facts;
    for (std::size_t i = at; i < std::min(texts.size(), at + 10000); ++i)
      facts.emplace_back("doc-" + std::to_string(i), "text", texts[i]);
    std::vector<const core::AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    if (auto r = store::add_batch_inner(**opened, batch); !r) return r.error().to_string();
  }
  return {};
}

std::string build_fts(const std::string& path, const std::vector<std::string>& texts) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "cannot create " + path;
  sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &ins, nullptr);
  for (const auto& t : texts) {
    sqlite3_bind_text(ins, 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? std::string() : "FTS5 build failed";
}

const Files& files() {
  static const Files f = [] {
    Files out;
    out.texts = kelno::bench::read_corpus(100000);
    if (out.texts.empty()) {
      out.error = "corpus not found: ../shared/bench/corpus-100k.txt.gz beside the repository, or CORPUS";
      return out;
    }
    std::filesystem::create_directories(bench_dir());
    out.memory = bench_dir() + "/cold-memory.db";
    out.fts = bench_dir() + "/cold-fts.db";
    if (!std::filesystem::exists(out.memory)) out.error = build_memory(out.memory, out.texts);
    if (out.error.empty() && !std::filesystem::exists(out.fts)) out.error = build_fts(out.fts, out.texts);
    return out;
  }();
  return f;
}

// 1 and 2 consecutive words of random lines, lower-cased, as the
// side-by-side script samples them.
std::vector<std::string> queries(const std::vector<std::string>& texts, std::size_t count) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::vector<std::string> words;
    std::string w;
    for (char c : texts[rng() % texts.size()] + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      } else {
        if (w.size() >= 2) words.push_back(w);
        w.clear();
      }
    }
    const std::size_t n = 1 + out.size() % 2;
    if (words.size() < n) continue;
    const std::size_t at = rng() % (words.size() - n + 1);
    out.push_back(n == 1 ? words[at] : words[at] + " " + words[at + 1]);
  }
  return out;
}

double fts_first_query_us(const std::string& path, const std::string& query) {
  std::string match;
  std::istringstream ws(query);
  for (std::string w; ws >> w;) match += (match.empty() ? "\"" : " OR \"") + w + "\"";
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto t0 = Clock::now();
  sqlite3_stmt* st = nullptr;
  // Each hit's id, text and score, as a search answers them.
  sqlite3_prepare_v2(db, "SELECT rowid, body, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
  }
  sqlite3_finalize(st);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  sqlite3_close(db);
  return us;
}

void BM_ColdSearch(benchmark::State& state) {
  const Files& f = files();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto qs = queries(f.texts, static_cast<std::size_t>(state.range(0)));
  store::KelnoOptions options;
  options.read_only = true;
  std::vector<double> ks, bs;
  for (auto _ : state) {
    for (const auto& q : qs) {
      auto handle = store::open_internal(f.memory, options, store::TelemetryMode::Off);
      if (!handle) {
        state.SkipWithError(handle.error().to_string().c_str());
        return;
      }
      const auto t0 = Clock::now();
      auto hits = store::recall_hybrid_scored(**handle, "shared", std::nullopt, std::nullopt, q, 10, std::nullopt, {});
      ks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!hits) {
        state.SkipWithError(hits.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(hits);
      bs.push_back(fts_first_query_us(f.fts, q));
    }
  }
  const double k50 = percentile(ks, 50), k95 = percentile(ks, 95);
  const double b50 = percentile(bs, 50), b95 = percentile(bs, 95);
  state.counters["kelno_p50_us"] = k50;
  state.counters["kelno_p95_us"] = k95;
  state.counters["fts5_p50_us"] = b50;
  state.counters["fts5_p95_us"] = b95;
  state.counters["ratio_p50"] = k50 / b50;
  state.counters["ratio_p95"] = k95 / b95;
}
BENCHMARK(BM_ColdSearch)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
