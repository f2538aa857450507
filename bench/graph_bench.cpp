// A two-hop `related` walk from an entity with 50 neighbours, and one page of
// the change feed, in a 100,000-grain memory (2,000 entities, each knowing 50
// others). Each benchmark times the store read and, in the same run, the
// same question asked of plain sqlite3 over a table holding the same rows
// (text edges with an index; an op-log copy), and reports both p50s and
// their ratio as counters.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/open.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/write/add_batch.hpp"

namespace {

using namespace kelno;

// Compares two store reads with hand-written SQL over the same data in a plain sqlite3 file. Both
// databases are built on first use, before any timing, and then shared by the benchmarks. Each
// benchmark gives run_pair two callables, which derive their start entity or feed position from
// the same index and so answer the same question. Any failed store call ends the process instead
// of yielding a figure.
constexpr int kEntities = 2000;
constexpr int kNeighbours = 50;
constexpr int kChunk = 5000;
// Larger than the 50 neighbours of one entity, so the first hop cannot fill it and the walk has to
// enter its second.
constexpr std::uint64_t kWalkLimit = 64;
constexpr std::uint64_t kPage = 500;

std::string entity(int i) { return "e-" + std::to_string(i); }
// The step 104729 shares no factor with 2000, so one entity's 50 neighbours are all different. For
// i = 1 and k = 2 the sum is 217378, giving entity 1378.
int neighbour(int i, int k) { return static_cast<int>((static_cast<long long>(i) * 7919 + k * 104729 + 1) % kEntities); }

[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "graph_bench: %s failed: %s\n", what, message.c_str());
  std::exit(1);
}

struct Memory {
  std::string dir;
  std::unique_ptr<store::Kelno> store;
  sqlite3* plain = nullptr;
  std::int64_t ops = 0;

  Memory() {
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-graph-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", "");
    dir = tmpl;
    auto opened = store::open_internal(dir + "/m.db", store::KelnoOptions{}, store::TelemetryMode::Off);
    if (!opened) fail("open", opened.error().to_string());
    store = std::move(*opened);
    std::vector<core::Fact> facts;
    facts.reserve(kChunk);
    auto flush = [&] {
      // The batch points into facts, which must not grow or be cleared until the write has
      // returned.
      std::vector<const core::AddableDyn*> batch;
      for (const auto& f : facts) batch.push_back(&f);
      auto written = store::add_batch_inner(*store, batch);
      if (!written) fail("add_batch", written.error().to_string());
      facts.clear();
    };
    for (int i = 0; i < kEntities; ++i) {
      for (int k = 0; k < kNeighbours; ++k) {
        facts.emplace_back(entity(i), "knows", entity(neighbour(i, k)));
        if (facts.size() == kChunk) flush();
      }
    }
    // 100,000 facts fill exactly 20 chunks, so this matters only if the constants change.
    if (!facts.empty()) flush();

    // The baseline: the same edges as text, and the op log copied, in a
    // plain sqlite3 file.
    if (sqlite3_open((dir + "/plain.db").c_str(), &plain) != SQLITE_OK) fail("sqlite3_open", "");
    exec("CREATE TABLE edges(s TEXT, p TEXT, o TEXT)");
    // The index holds all three columns, so the baseline's hop query can be answered without
    // visiting the table.
    exec("CREATE INDEX edges_spo ON edges(s, p, o)");
    exec("ATTACH DATABASE '" + dir + "/m.db' AS m");
    // The copy is taken after the last flush, so it includes the operations of every batch.
    exec("CREATE TABLE oplog AS SELECT * FROM m.oplog");
    exec("CREATE UNIQUE INDEX oplog_seq ON oplog(op_seq)");
    exec("DETACH DATABASE m");
    // The transaction opens after the detach because SQLite refuses to detach inside one. It also
    // turns 100,000 inserts into a single commit.
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO edges VALUES (?1, 'knows', ?2)");
    for (int i = 0; i < kEntities; ++i) {
      for (int k = 0; k < kNeighbours; ++k) {
        const std::string s = entity(i), o = entity(neighbour(i, k));
        sqlite3_bind_text(insert, 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, o.data(), static_cast<int>(o.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A stepped statement must be reset before it accepts new bindings.
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    ops = static_cast<std::int64_t>(kEntities) * kNeighbours;
  }
  ~Memory() {
    // Statements from prepare must be finalized by now, or sqlite3_close refuses to close. Both
    // databases are let go before their directory is removed.
    sqlite3_close(plain);
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would close the same sqlite3 handle and remove the same directory twice.
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "";
      sqlite3_free(message);
      fail("sqlite3_exec", text);
    }
  }
  // The caller owns the statement and must finalize it. The persistent flag tells sqlite3 that it
  // will be kept and reused many times.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(plain, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      fail("prepare", sqlite3_errmsg(plain));
    }
    return stmt;
  }
};

Memory& memory() {
  static Memory m;
  return m;
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it picks the
// upper middle: index 1000 of 2000.
double p50(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us.empty() ? 0.0 : us[us.size() / 2];
}

// Times `ours` and `baseline` on the same sequence of arguments, alternating,
// and reports both p50s in microseconds and their ratio.
void run_pair(benchmark::State& state, const std::function<std::size_t(int)>& ours,
              const std::function<std::size_t(int)>& baseline) {
  std::vector<double> ours_us, base_us;
  int i = 0;
  std::size_t items = 0;
  // The framework's own time covers both calls together, so the separate figures come from the
  // three clock readings.
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    items += ours(i);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(baseline(i));
    const auto t2 = std::chrono::steady_clock::now();
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    base_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    ++i;
  }
  const double ours_p50 = p50(ours_us);
  const double base_p50 = p50(base_us);
  state.counters["p50_us"] = ours_p50;
  state.counters["sqlite3_p50_us"] = base_p50;
  // Above 1 means the store read is slower than plain sqlite3.
  state.counters["ratio"] = base_p50 > 0 ? ours_p50 / base_p50 : 0.0;
  state.counters["items_per_call"] = ours_us.empty() ? 0.0 : static_cast<double>(items) / static_cast<double>(ours_us.size());
}

void BM_RelatedDepth2(benchmark::State& state) {
  Memory& m = memory();
  const std::vector<std::string> relations = {"knows"};
  sqlite3_stmt* hop = m.prepare("SELECT o FROM edges WHERE s = ?1 AND p = 'knows' LIMIT 64");
  // 977 shares no factor with 2000, so 2000 iterations start from each entity once, in scattered
  // order: 0, 977, 1954, 931.
  auto start_of = [](int i) { return entity(static_cast<int>((static_cast<long long>(i) * 977) % kEntities)); };
  run_pair(
      state,
      [&](int i) {
        const std::string start = start_of(i);
        auto names = store::related(*m.store, "shared", store::WalkRequest{start, relations, store::Direction::Out, 2,
                                                                           kWalkLimit});
        if (!names) fail("related", names.error().to_string());
        return names->size();
      },
      // The same walk by hand: breadth first, each entity once, stopping at
      // the limit.
      [&](int i) {
        const std::string start = start_of(i);
        std::vector<std::string> frontier{start}, found;
        // The start entity counts as seen, so an edge leading back to it is not reported. The list
        // stays at 65 names or fewer, short enough for a linear search.
        std::vector<std::string> seen{start};
        for (int depth = 0; depth < 2 && found.size() < kWalkLimit; ++depth) {
          std::vector<std::string> next;
          for (const auto& e : frontier) {
            sqlite3_bind_text(hop, 1, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(hop) == SQLITE_ROW && found.size() < kWalkLimit) {
              std::string o(reinterpret_cast<const char*>(sqlite3_column_text(hop, 0)));
              if (std::find(seen.begin(), seen.end(), o) != seen.end()) continue;
              seen.push_back(o);
              found.push_back(o);
              next.push_back(std::move(o));
            }
            // Leaving the row loop at the limit can keep the query open; the reset ends it and
            // permits the next bind.
            sqlite3_reset(hop);
            if (found.size() >= kWalkLimit) break;
          }
          frontier = std::move(next);
        }
        return found.size();
      });
  sqlite3_finalize(hop);
}
BENCHMARK(BM_RelatedDepth2)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ChangesSincePage(benchmark::State& state) {
  Memory& m = memory();
  sqlite3_stmt* page = m.prepare("SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 ORDER BY op_seq LIMIT ?2");
  // The cursor stays below 99,500, leaving room for a full page of 500 when operations are
  // numbered from 1 without gaps. Index 13 gives 102947, which wraps to 3447.
  auto cursor_of = [&](int i) { return (static_cast<std::int64_t>(i) * 7919) % (m.ops - static_cast<std::int64_t>(kPage)); };
  run_pair(
      state,
      [&](int i) {
        auto rows = store::changes_since_inner(*m.store, cursor_of(i), {}, kPage);
        if (!rows) fail("changes_since", rows.error().to_string());
        return rows->size();
      },
      [&](int i) {
        sqlite3_bind_int64(page, 1, cursor_of(i));
        sqlite3_bind_int64(page, 2, static_cast<sqlite3_int64>(kPage));
        std::size_t n = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
          // Reads the hash column so that the baseline also fetches a value from each row, not
          // just steps past it.
          benchmark::DoNotOptimize(sqlite3_column_blob(page, 3));
          ++n;
        }
        sqlite3_reset(page);
        return n;
      });
  sqlite3_finalize(page);
}
BENCHMARK(BM_ChangesSincePage)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
