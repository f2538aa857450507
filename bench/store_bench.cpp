// Page-cipher cost (encrypted against plain, one transaction of 100,000 small
// rows and a full scan) and the vector distance against a plain loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/embedded_db.hpp"
#include "store/vector_sql.hpp"

namespace {

using kelno::store::EmbeddedDb;
using kelno::store::pi;
using kelno::store::pt;
using kelno::store::SecretKey;

constexpr int kRows = 100000;

// The process id keeps two runs at the same time from sharing a file.
std::string scratch_path(const char* name) {
  return (std::filesystem::temp_directory_path() / ("kelno-store-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// No key opens the database unencrypted. The key is the same on each call, which BM_FullScan needs
// to reopen the file it wrote.
std::optional<SecretKey> key_for(bool encrypted) {
  if (!encrypted) return std::nullopt;
  SecretKey::Bytes b;
  b.fill(0x5a);
  return SecretKey(b);
}

// The journal goes too, so one left by an interrupted run is not found beside a new database.
// Removing a file that does not exist is no error here.
void remove_db(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
}

// Times begin, the inserts and commit; making the table is outside the timer. The connection
// closes at the end of the loop body, with the timer running again.
void BM_InsertOneTransaction(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::string path = scratch_path(encrypted ? "ins-enc.db" : "ins-plain.db");
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from an empty file; otherwise later ones would insert into an ever
    // larger table.
    remove_db(path);
    auto db = std::move(*EmbeddedDb::open(path, key_for(encrypted)));
    (void)db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, ns INTEGER, body TEXT)", {});
    state.ResumeTiming();
    (void)db->begin();
    // ns cycles through 0 to 6, and id is left for the database to assign.
    for (int i = 0; i < kRows; ++i)
      (void)db->execute_hot("INSERT INTO t(ns, body) VALUES (?1, ?2)", {pi(i % 7), pt("row body " + std::to_string(i))});
    (void)db->commit();
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(encrypted ? "aes256gcm" : "plain");
}
BENCHMARK(BM_InsertOneTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FullScan(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const std::string path = scratch_path(encrypted ? "scan-enc.db" : "scan-plain.db");
  remove_db(path);
  {
    // The enclosing block closes this connection before the scans open the file.
    auto db = std::move(*EmbeddedDb::open(path, key_for(encrypted)));
    (void)db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, ns INTEGER, body TEXT)", {});
    (void)db->begin();
    for (int i = 0; i < kRows; ++i)
      (void)db->execute_hot("INSERT INTO t(ns, body) VALUES (?1, ?2)", {pi(i % 7), pt("row body " + std::to_string(i))});
    (void)db->commit();
  }
  // The open is inside the timed part, so its cost is spread over the kRows items reported.
  for (auto _ : state) {
    // A fresh connection each time, so every page is read (and opened) again.
    auto db = std::move(*EmbeddedDb::open(path, key_for(encrypted)));
    auto rows = db->query("SELECT id, ns, body FROM t", {});
    benchmark::DoNotOptimize(rows->size());
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(encrypted ? "aes256gcm" : "plain");
}
BENCHMARK(BM_FullScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr int kVectors = 100000;
constexpr int kDim = 384;

// 100,000 vectors of 384 floats, 38.4 million values or about 154 MB, made on first use and shared
// by the three vector benchmarks. Each of them calls this before its timed loop. The fixed seed
// gives all three the same data.
const std::vector<float>& corpus() {
  static const std::vector<float> v = [] {
    std::vector<float> out(static_cast<std::size_t>(kVectors) * kDim);
    std::mt19937 rng(7);
    std::normal_distribution<float> d;
    for (float& f : out) f = d(rng);
    return out;
  }();
  return v;
}

void BM_CosineKernel(benchmark::State& state) {
  const auto& c = corpus();
  // The query is the corpus's first vector, so i = 0 compares it with itself and gives a distance
  // near 0. The kernel takes raw bytes, hence the casts.
  const auto* q = reinterpret_cast<const std::uint8_t*>(c.data());
  for (auto _ : state) {
    // Cosine distance lies between 0 and 2, so 2 is a starting value that no result exceeds.
    double best = 2;
    for (int i = 0; i < kVectors; ++i)
      best = std::min(best, kelno::store::cosine_distance(
                                q, reinterpret_cast<const std::uint8_t*>(c.data() + std::size_t(i) * kDim), kDim));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}
BENCHMARK(BM_CosineKernel)->Unit(benchmark::kMillisecond);

// The reference: the loop a C programmer writes over the same floats.
__attribute__((noinline)) double plain_cosine(const float* a, const float* b, int n) {
  float dot = 0, na = 0, nb = 0;
  for (int i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // The squared norms are widened before they are multiplied, so the product cannot overflow a
  // float.
  return 1.0 - dot / std::sqrt(double(na) * double(nb));
}

// Same query, vectors and order as BM_CosineKernel, so the two rates can be compared directly.
void BM_CosinePlainCLoop(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    double best = 2;
    for (int i = 0; i < kVectors; ++i) best = std::min(best, plain_cosine(c.data(), c.data() + std::size_t(i) * kDim, kDim));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}
BENCHMARK(BM_CosinePlainCLoop)->Unit(benchmark::kMillisecond);

// Through SQL, as the store's nearest-neighbour statement runs it.
void BM_VectorDistanceSql(benchmark::State& state) {
  const std::string path = scratch_path("vec.db");
  remove_db(path);
  auto db = std::move(*EmbeddedDb::open(path, std::nullopt));
  (void)db->execute("CREATE TABLE embeddings(seq INTEGER PRIMARY KEY, vec BLOB)", {});
  const auto& c = corpus();
  (void)db->begin();
  // Loaded in one transaction before timing starts. Each blob is 384 * 4 = 1536 bytes, and seq is
  // the vector's index plus 1.
  for (int i = 0; i < kVectors; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data() + std::size_t(i) * kDim);
    (void)db->execute_hot("INSERT INTO embeddings(seq, vec) VALUES (?1, ?2)",
                          {pi(i + 1), kelno::store::pb(std::span(p, kDim * 4))});
  }
  (void)db->commit();
  const auto* q = reinterpret_cast<const std::uint8_t*>(c.data());
  for (auto _ : state) {
    // Ordering by a computed distance needs that distance for every row before LIMIT can apply, so
    // one iteration counts as kVectors items.
    auto rows = db->query_hot(
        "SELECT seq, vector_distance_cos(vec, ?1) AS d FROM embeddings ORDER BY d LIMIT 10",
        {kelno::store::pb(std::span(q, kDim * 4))});
    benchmark::DoNotOptimize(rows->size());
  }
  // Closes the database before its files are removed.
  db.reset();
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kVectors);
}
BENCHMARK(BM_VectorDistanceSql)->Unit(benchmark::kMillisecond);

}  // namespace
