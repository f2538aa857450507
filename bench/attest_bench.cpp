// attest_all over 10,000 grains, verify_attestations over them, and verify
// over 100,000 grains, each beside its plain baseline in the same run: a
// loop of raw Ed25519 signatures over the same addresses, the same number
// of raw verifications, and a plain sqlite3 scan hashing every blob. The
// ratio counter is ours over the baseline. verify also runs beside the
// content-only check it grew from (the engine's check and every row
// decoded, nothing else), its ratio to that in ratio_to_content_only.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/grain/fact.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"
#include "store/governance/trusted_authors.hpp"
#include "store/governance/verify.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"

namespace {

using namespace kelno;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "attest_bench: %s failed: %s\n", what, message.c_str());
  std::exit(1);
}

template <class T>
T must(core::Result<T> r, const char* what) {
  if (!r) fail(what, r.error().to_string());
  return std::move(*r);
}

struct Memory {
  std::string dir;
  std::unique_ptr<store::Kelno> store;
  std::vector<core::Hash> hashes;

  explicit Memory(int grains) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-attest-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", "");
    dir = tmpl;
    store = must(store::open_internal(dir + "/m.db", store::KelnoOptions{}, store::TelemetryMode::Off), "open");
    std::vector<core::Fact> facts;
    for (int i = 0; i < grains; ++i) {
      facts.emplace_back("subject-" + std::to_string(i % 997), "rel-" + std::to_string(i % 13), "object " + std::to_string(i));
      if (facts.size() == 5000 || i + 1 == grains) {
        std::vector<const core::AddableDyn*> batch;
        for (const auto& f : facts) batch.push_back(&f);
        for (const auto& h : must(store::add_batch_inner(*store, batch), "add_batch")) hashes.push_back(h);
        facts.clear();
      }
    }
  }
  ~Memory() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void report(benchmark::State& state, double ours, double baseline, std::size_t items) {
  state.counters["seconds"] = ours;
  state.counters["baseline_seconds"] = baseline;
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0.0;
  state.counters["per_second"] = ours > 0 ? static_cast<double>(items) / ours : 0.0;
}

void BM_AttestAllAndVerify10k(benchmark::State& state) {
  for (auto _ : state) {
    Memory m(10000);
    must(store::set_signing_key_hex(*m.store, kSeed), "set_signing_key");
    auto t0 = Clock::now();
    const auto result = must(store::attest_all(*m.store, std::nullopt), "attest_all");
    auto t1 = Clock::now();
    // Baseline: the signatures alone.
    const store::Signer& signer = *m.store->signer();
    for (const auto& h : m.hashes) benchmark::DoNotOptimize(signer.sign(h));
    auto t2 = Clock::now();
    report(state, seconds(t0, t1), seconds(t1, t2), result.attested);

    const std::string doc = "{\"keys\":{\"" + signer.key_id() + "\":\"" +
                            core::lower_hex(std::span<const std::uint8_t>(signer.public_key())) + "\"}}";
    must(store::set_trusted_authors(*m.store, doc), "set_trusted_authors");
    auto t3 = Clock::now();
    const auto verified = must(store::verify_attestations(*m.store), "verify_attestations");
    auto t4 = Clock::now();
    const auto sig = must(signer.sign(m.hashes.front()), "sign");
    for (const auto& h : m.hashes) {
      benchmark::DoNotOptimize(store::verify_attestation_signature(signer.public_key(), h, sig));
    }
    auto t5 = Clock::now();
    state.counters["verify_attestations_seconds"] = seconds(t3, t4);
    state.counters["verify_baseline_seconds"] = seconds(t4, t5);
    state.counters["verify_ratio"] = seconds(t3, t4) / seconds(t4, t5);
    state.counters["attested"] = static_cast<double>(verified.attested);
  }
}
BENCHMARK(BM_AttestAllAndVerify10k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Verify100k(benchmark::State& state) {
  Memory m(100000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto r = must(store::verify(*m.store), "verify");
    auto t1 = Clock::now();
    // Baseline: plain sqlite3 reading every row and hashing its blob.
    sqlite3* db = nullptr;
    sqlite3_open_v2((m.dir + "/m.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT hash, blob FROM grains", -1, &stmt, nullptr);
    std::size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
      benchmark::DoNotOptimize(core::sha256(std::string_view(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)))));
      ++n;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    auto t2 = Clock::now();
    // Second baseline: what verify did before it checked the derived
    // columns and the audit chain: the engine's own check, then the same
    // rows decoded and re-addressed through the store.
    must(m.store->db().query("PRAGMA integrity_check", {}), "integrity check");
    const auto rows = must(m.store->db().query("SELECT hash, blob FROM grains", {}), "content scan");
    std::size_t decoded = 0;
    for (const store::Row& row : rows) {
      const store::Bytes blob = row.blob(1).value_or(store::Bytes{});
      if (core::deserialize_blob(std::span<const std::uint8_t>(blob))) ++decoded;
    }
    auto t3 = Clock::now();
    report(state, seconds(t0, t1), seconds(t1, t2), r.grains);
    state.counters["content_only_seconds"] = seconds(t2, t3);
    state.counters["ratio_to_content_only"] = seconds(t0, t1) / seconds(t2, t3);
    if (!r.sound() || n != r.grains || decoded != r.grains) fail("verify", "unsound memory");
  }
}
BENCHMARK(BM_Verify100k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
