// Where the floor of a batch add lies: one batch of 10,000 sentence facts
// written into a memory that already holds one such batch, beside
//   FTS5: a bulk insert of the same texts into an FTS5 table that already
//         holds the first batch's texts (one transaction, one prepared
//         statement), and
//   rows: the rows the add stores (every table, same rowids), copied by
//         plain sqlite3 from a finished memory into a file with the same
//         schema holding the first batch's rows (one INSERT … SELECT per
//         table, one transaction): the cost of the stored rows alone, with
//         no serializing, tokenizing or binding.
// Rates are facts per second; the ratios are FTS5's rate over each side's
// (lower is better), from the same iteration, and kelno's rate over the
// rows' (of_floor: 1 is the floor itself).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "write_order.hpp"
#include "core/grain/fact.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

using namespace kelno;
namespace fs = std::filesystem;

constexpr std::size_t kBatch = 10000;

// Fifteen words per text from a 20,000-word vocabulary, skewed towards the
// front as in prose.
std::vector<core::Fact> sentence_facts(std::size_t first, std::size_t n) {
  std::vector<core::Fact> facts;
  facts.reserve(n);
  std::uint64_t x = 0xD1B54A32D192ED03ULL + first;
  for (std::size_t i = first; i < first + n; ++i) {
    std::string text = kelno::bench::skewed_sentence(x);
    facts.emplace_back("doc-" + std::to_string(i), "text", std::move(text));
    facts.back().common().created_at = 1700000000000 + static_cast<std::int64_t>(i);
  }
  return facts;
}

std::vector<const core::AddableDyn*> as_batch(const std::vector<core::Fact>& facts) {
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  return batch;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

std::vector<std::string> column_texts(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

std::int64_t max_order(sqlite3* db, const std::string& schema, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  std::int64_t out = 0;
  const std::string sql =
      "SELECT coalesce(max(" + bench::write_order(db, schema, table) + "), 0) FROM " + schema + "." + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

struct Sides {
  double kelno = 0;
  double fts5 = 0;
  double rows = 0;
};

// One memory with the first batch, then the second batch timed.
bool time_kelno(const fs::path& file, const std::vector<core::Fact>& one, const std::vector<core::Fact>& two,
                double& secs, std::string& error) {
  auto store = store::open_internal(file.string(), std::nullopt, store::TelemetryMode::Off);
  if (!store) return error = store.error().to_string(), false;
  if (auto r = store::add_batch_inner(**store, as_batch(one)); !r) return error = r.error().to_string(), false;
  const auto batch = as_batch(two);
  const auto t0 = std::chrono::steady_clock::now();
  if (auto r = store::add_batch_inner(**store, batch); !r) return error = r.error().to_string(), false;
  secs = seconds_since(t0);
  return true;
}

bool time_fts5(const fs::path& file, const std::vector<core::Fact>& one, const std::vector<core::Fact>& two,
               double& secs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
  if (!exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)")) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?1)", -1, &st, nullptr) != SQLITE_OK) return false;
  auto insert = [&](const std::vector<core::Fact>& facts) {
    bool ok = exec(db, "BEGIN");
    for (const core::Fact& f : facts) {
      sqlite3_bind_text(st, 1, f.object.data(), static_cast<int>(f.object.size()), SQLITE_STATIC);
      ok = ok && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
    }
    return exec(db, "COMMIT") && ok;
  };
  bool ok = insert(one);
  const auto t0 = std::chrono::steady_clock::now();
  ok = ok && insert(two);
  secs = seconds_since(t0);
  sqlite3_finalize(st);
  return ok;
}

// `full` holds both batches, `half` the first only: copy the schema and
// the first batch's rows into `dest`, then time copying the rest.
bool time_rows(const fs::path& full, const fs::path& half, const fs::path& dest, double& secs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dest.string().c_str(), &db) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
  bool ok = exec(db, "PRAGMA page_size=4096") && exec(db, "PRAGMA cache_size=-65536") &&
            exec(db, "PRAGMA journal_mode=DELETE") && exec(db, "PRAGMA synchronous=EXTRA") &&
            exec(db, "ATTACH '" + full.string() + "' AS full") && exec(db, "ATTACH '" + half.string() + "' AS half");
  if (!ok) return false;
  for (const std::string& sql : column_texts(db, "SELECT sql FROM half.sqlite_master WHERE sql IS NOT NULL "
                                                 "AND name NOT LIKE 'sqlite_%' ORDER BY type = 'index', rowid"))
    ok = ok && exec(db, sql);
  const std::vector<std::string> tables =
      column_texts(db, "SELECT name FROM half.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  std::vector<std::int64_t> first_rows;
  ok = ok && exec(db, "BEGIN");
  for (const std::string& t : tables) {
    ok = ok && exec(db, "INSERT INTO main." + t + " SELECT * FROM half." + t + " ORDER BY " +
                            bench::write_order(db, "half", t));
    first_rows.push_back(max_order(db, "half", t));
  }
  ok = ok && exec(db, "COMMIT");
  const auto t0 = std::chrono::steady_clock::now();
  ok = ok && exec(db, "BEGIN");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string order = bench::write_order(db, "full", tables[i]);
    ok = ok && exec(db, "INSERT OR REPLACE INTO main." + tables[i] + " SELECT * FROM full." + tables[i] + " WHERE " +
                            order + " > " + std::to_string(first_rows[i]) + " ORDER BY " + order);
  }
  ok = ok && exec(db, "COMMIT");
  secs = seconds_since(t0);
  return ok;
}

void BM_BatchRowsFloor(benchmark::State& state) {
  const std::vector<core::Fact> one = sentence_facts(0, kBatch);
  const std::vector<core::Fact> two = sentence_facts(kBatch, kBatch);
  const fs::path dir = fs::temp_directory_path() / "kelno-batch-rows-bench";
  Sides sum;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string error;
    Sides secs;
    if (!time_kelno(dir / "full.db", one, two, secs.kelno, error)) return state.SkipWithError(error.c_str());
    double unused = 0;
    if (!time_kelno(dir / "half.db", one, {}, unused, error)) return state.SkipWithError(error.c_str());
    if (!time_fts5(dir / "fts.db", one, two, secs.fts5)) return state.SkipWithError("fts5 insert failed");
    if (!time_rows(dir / "full.db", dir / "half.db", dir / "rows.db", secs.rows))
      return state.SkipWithError("row copy failed");
    sum.kelno += secs.kelno;
    sum.fts5 += secs.fts5;
    sum.rows += secs.rows;
  }
  fs::remove_all(dir);
  const double n = static_cast<double>(kBatch * state.iterations());
  state.counters["kelno_per_s"] = n / sum.kelno;
  state.counters["fts5_per_s"] = n / sum.fts5;
  state.counters["rows_only_per_s"] = n / sum.rows;
  state.counters["ratio_kelno"] = sum.kelno / sum.fts5;
  state.counters["ratio_rows_only"] = sum.rows / sum.fts5;
  state.counters["of_floor"] = sum.rows / sum.kelno;
}
BENCHMARK(BM_BatchRowsFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
