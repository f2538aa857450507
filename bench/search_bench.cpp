// BM25 search over the store's own postings on a 100,000-text corpus, with
// the query set the FTS5 reference script samples (1, 2 and 4 words, OR
// semantics, top 10), and hybrid recall with a subject, a text and an
// in-process embedder. Figures only; compare with the FTS5 script's output
// from the same run (see ../shared/bench/README.md beside the repository).
//
// Environment: CORPUS (default ../shared/bench/corpus-100k.txt.gz beside the
// repository), BENCH_DIR (default /tmp/kelno-bench), RESULTS_DIR (default
// $BENCH_DIR/results; its fts_queries.tsv is used when present).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/open.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/hybrid.hpp"
#include "store/recall/text_search.hpp"
#include "store/write/add_batch.hpp"
#include "bench_support.hpp"

namespace {

using kelno::bench::env_or;
using kelno::bench::percentile;

using namespace kelno;
using Clock = std::chrono::steady_clock;

// A deterministic in-process embedder: hashed character trigrams into 384
// buckets, normalized.
class TrigramEmbed final : public store::EmbedBackend {
 public:
  // Must agree with the vector length and the bucket modulo in embed_as.
  std::size_t dim() const override { return 384; }
  core::Result<store::Vector> embed(std::string_view t) override { return embed_as(t, false); }
  std::string model() const override { return "trigram-384"; }
  // Ignores the flag, so a text gets the same vector as a query and as a document. Each
  // overlapping run of three bytes adds 1 to one bucket; the counts are then scaled to unit
  // length.
  core::Result<store::Vector> embed_as(std::string_view t, bool) override {
    store::Vector v(384, 0.0F);
    // Written as a sum because t.size() - 3 would wrap around for texts under three bytes. "abcd"
    // gives two trigrams, at 0 and 1; "ab" gives none.
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) {
      // FNV-1a over the three bytes. The cast to unsigned char keeps bytes above 127 from being
      // sign-extended, so the buckets do not depend on whether char is signed.
      std::uint32_t h = 2166136261U;
      for (std::size_t j = i; j < i + 3; ++j) h = (h ^ static_cast<unsigned char>(t[j])) * 16777619U;
      v[h % 384] += 1.0F;
    }
    float norm = 0.0F;
    for (float x : v) norm += x * x;
    // A text without trigrams has norm 0; dividing by 1 instead keeps its vector at zero rather
    // than NaN.
    norm = norm > 0 ? std::sqrt(norm) : 1.0F;
    for (float& x : v) x /= norm;
    // Added after scaling, so a text without trigrams still ends with one non-zero component,
    // 0.001 in bucket 0. The other vectors are off unit length by a hair.
    v[0] += 1e-3F;
    return v;
  }
  core::Result<std::vector<store::Vector>> embed_batch(std::span<const std::string> texts, bool q) override {
    std::vector<store::Vector> out;
    out.reserve(texts.size());
    // embed_as has no failing path, so its result is dereferenced unchecked. Output order follows
    // input order.
    for (const auto& t : texts) out.push_back(*embed_as(t, q));
    return out;
  }
};

// An opened store with its namespace ids, or an error text. The store can be set beside an error
// when a batch failed, so callers test error and not store.
struct Memory {
  std::unique_ptr<store::Kelno> store;
  std::vector<std::int64_t> ns;
  std::string error;
};

// Fills a new store under a directory named after the benchmark. Names must differ between
// memories alive at once, since each build deletes the directory of that name first.
Memory build(const std::string& name, const std::vector<std::string>& texts, bool embed) {
  Memory m;
  const auto dir = std::filesystem::temp_directory_path() / ("kelno-search-bench-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = store::open_internal((dir / "memory.db").string(), std::nullopt, store::TelemetryMode::Off);
  if (!opened) {
    m.error = opened.error().to_string();
    return m;
  }
  m.store = std::move(*opened);
  // Set before the first batch, so the embedder is in place when the facts are written.
  if (embed) store::set_embedder(*m.store, std::make_shared<TrigramEmbed>());
  const std::size_t chunk = 10000;
  // 100,000 texts go in as ten batches; std::min cuts the last one short when the count is no
  // multiple of the chunk.
  for (std::size_t at = 0; at < texts.size(); at += chunk) {
    std::vector<core::Fact> facts;
    for (std::size_t i = at; i < std::min(texts.size(), at + chunk); ++i) {
      // Subjects repeat every 500 texts, so 10,000 texts give each of doc0 to doc499 twenty facts.
      // The object is the text's index, which keeps all facts distinct. BM_HybridRecall builds its
      // subjects by the same rule.
      core::Fact f("doc" + std::to_string(i % 500), "line", std::to_string(i));
      f.common().embedding_text = texts[i];
      // A fixed base plus the index gives the same times on every run, in text order.
      f.common().created_at = 1700000000000 + static_cast<std::int64_t>(i);
      facts.push_back(std::move(f));
    }
    // Pointers are taken only once facts is complete, since a push_back could move its elements.
    // facts must outlive the add below.
    std::vector<const core::AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    if (auto r = store::add_batch_inner(*m.store, batch); !r) {
      m.error = r.error().to_string();
      return m;
    }
  }
  // Looked up after the batches because the term has to exist by then; both dereferences rely on
  // it being found.
  m.ns.push_back(**m.store->term_lookup("shared"));
  return m;
}

// Queries by class name. One line in the file is enough for it to be used alone, and a class it
// lacks then comes back empty. The fallback needs a non-empty corpus with at least one usable
// word, or the draw cannot finish.
std::map<std::string, std::vector<std::string>> load_queries(const std::vector<std::string>& texts) {
  const std::string base = env_or("BENCH_DIR", "/tmp/kelno-bench");
  const std::string results = env_or("RESULTS_DIR", base + "/results");
  std::map<std::string, std::vector<std::string>> by_class;
  std::ifstream in(results + "/fts_queries.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string cls, band, words;
    // Columns are class, band and words. The band is read only to step past it, and the last read
    // takes the rest of the line.
    std::getline(fields, cls, '\t');
    std::getline(fields, band, '\t');
    std::getline(fields, words);
    by_class[cls].push_back(words);
  }
  if (!by_class.empty()) return by_class;
  // Without the reference query file: words drawn from the corpus itself.
  std::mt19937 rng(7);
  // Picks a text, keeps its words of three or more letters and nothing else, and picks one of
  // them; a text with none is drawn again. The generator's fixed seed makes every call to
  // load_queries produce the same queries.
  auto word = [&]() {
    for (;;) {
      const std::string& t = texts[rng() % texts.size()];
      std::istringstream ws(t);
      std::vector<std::string> w;
      for (std::string x; ws >> x;) {
        if (x.size() >= 3 && std::all_of(x.begin(), x.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
          w.push_back(x);
      }
      if (!w.empty()) return w[rng() % w.size()];
    }
  };
  // The keys come out as "1w", "2w" and "4w", the class names the benchmarks ask for. All classes
  // draw from one random sequence, so changing one count changes the queries after it.
  for (int n : {1, 2, 4}) {
    for (int q = 0; q < 100; ++q) {
      std::string s;
      for (int i = 0; i < n; ++i) s += (i ? " " : "") + word();
      by_class[std::to_string(n) + "w"].push_back(s);
    }
  }
  return by_class;
}

// Read on first use and kept for the whole process. The list is empty when no corpus was found,
// which callers check.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts =
      kelno::bench::read_corpus(100000);
  return texts;
}

// Built once and shared by the text benchmarks, so facts added by one are seen by those that run
// later. A failed build is kept too and not tried again.
Memory& text_memory() {
  static Memory m = build("bm25", corpus(), false);
  return m;
}

// The queries counter is the number of timed calls: 100 queries over 3 iterations report 300.
void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p95_us"] = percentile(us, 95);
  state.counters["queries"] = static_cast<double>(us.size());
}

// The text memory with every query of the class (filled in) searched once,
// or null (the benchmark skipped) when there is no corpus.
Memory* warmed_text_memory(benchmark::State& state, const std::string& cls, std::vector<std::string>& queries) {
  // Checked before text_memory(), which would otherwise be built from no texts, and before
  // load_queries, which would have nothing to draw from.
  if (corpus().empty()) {
    state.SkipWithError("corpus not found: ../shared/bench/corpus-100k.txt.gz beside the repository, or CORPUS");
    return nullptr;
  }
  Memory& m = text_memory();
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return nullptr;
  }
  queries = load_queries(corpus())[cls];
  // Same arguments as the timed calls, so first-use costs fall here, outside the measured loop.
  for (const auto& q : queries) (void)store::search_text_inner(*m.store, m.ns, q, 10, false);
  return &m;
}

void BM_Bm25Search(benchmark::State& state, const std::string& cls) {
  std::vector<std::string> queries;
  Memory* warmed = warmed_text_memory(state, cls, queries);
  if (warmed == nullptr) return;
  Memory& m = *warmed;
  std::vector<double> us;
  for (auto _ : state) {
    for (const auto& q : queries) {
      // Each call has its own clock readings for the percentiles, while the library's figure
      // covers a whole pass over the queries. The result is freed after the second reading, so
      // that is not counted.
      const auto t0 = Clock::now();
      auto r = store::search_text_inner(*m.store, m.ns, q, 10, false);
      benchmark::DoNotOptimize(r);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report(state, us);
}
// The string selects the query class and must match a key from load_queries.
BENCHMARK_CAPTURE(BM_Bm25Search, 1w, std::string("1w"))->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bm25Search, 2w, std::string("2w"))->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bm25Search, 4w, std::string("4w"))->Iterations(3)->Unit(benchmark::kMillisecond);

// One add before each search, as an agent loop that writes and recalls in
// turn does; only the search is timed. Runs after the plain searches, since
// it grows their memory.
void BM_Bm25SearchAfterAdd(benchmark::State& state) {
  std::vector<std::string> queries;
  Memory* warmed = warmed_text_memory(state, "2w", queries);
  if (warmed == nullptr) return;
  Memory& m = *warmed;
  std::vector<double> us;
  // Never reset between queries, so every added fact has its own subject and object.
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& q : queries) {
      core::Fact f("late" + std::to_string(n), "line", std::to_string(n));
      // Strides through the corpus rather than taking neighbours: with 100,000 texts, n = 1 takes
      // text 7919 and n = 13 takes 102947 % 100000 = 2947.
      f.common().embedding_text = corpus()[(n * 7919) % corpus().size()];
      ++n;
      if (auto added = store::add(*m.store, f); !added) {
        state.SkipWithError(added.error().to_string().c_str());
        return;
      }
      // Started after the add, so the write is left out but anything the search must do because of
      // it is counted.
      const auto t0 = Clock::now();
      auto r = store::search_text_inner(*m.store, m.ns, q, 10, false);
      benchmark::DoNotOptimize(r);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report(state, us);
}
// A single pass, as each one adds a fact per query to the shared memory.
BENCHMARK(BM_Bm25SearchAfterAdd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HybridRecall(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // Also keeps begin() + n below within the corpus.
  if (corpus().size() < n) {
    state.SkipWithError("corpus not found or too short");
    return;
  }
  // Keyed by size and kept between calls, so a repeated run of the same size does not build again.
  // The build happens before the timed loop.
  static std::map<std::size_t, Memory> memories;
  auto it = memories.find(n);
  if (it == memories.end()) {
    it = memories.emplace(n, build("hybrid" + std::to_string(n),
                                   std::vector<std::string>(corpus().begin(), corpus().begin() + static_cast<std::ptrdiff_t>(n)),
                                   true)).first;
  }
  Memory& m = it->second;
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  // Taken with the whole corpus, not just the first n texts, so a query may hold words this memory
  // lacks.
  const auto queries = load_queries(corpus())["2w"];
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    for (const auto& q : queries) {
      // i runs on across iterations, pairing queries with subjects in turn; with 10,000 texts
      // every subject named here exists.
      const std::string subject = "doc" + std::to_string(i++ % 500);
      const auto t0 = Clock::now();
      auto r = store::recall_hybrid_scored(*m.store, "shared", subject, std::nullopt, q, 10, std::nullopt, {});
      benchmark::DoNotOptimize(r);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report(state, us);
}
BENCHMARK(BM_HybridRecall)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
