// The egress broker's cost per call and its concurrency.
//
// BM_DirectGet / BM_BrokeredGet: one GET of the same loopback URL, made with
// a fresh libcurl handle directly and through the broker; the ratio line
// gives the time the broker adds per call (target: under 1 ms).
//
// BM_BrokeredGetKept: the same brokered GET with the records made durable
// as a run's drive makes them: an attempt record before the request leaves
// and the call record before the answer goes back, each journaled into a
// memory file through the runner's broker cursors. The ratio line compares
// it with BM_BrokeredGet of the same run (records kept only in memory).
//
// BM_SixteenToolsFiftyCallsEach: 16 tools making 50 calls each, all at once,
// through one broker to an upstream that answers after 50 ms; wall time per
// round (target: under 0.5 s, where serving one call at a time takes 40 s;
// the broker serves at most 64 connections at once).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "../tests/run/broker_client.hpp"
#include "../tests/run/loopback_server.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "run/broker/broker.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/runner/broker_cursors.hpp"
#include "store/open.hpp"

namespace {

using kelno::run::broker::Broker;
using kelno::run::broker::CallerGrant;
using kelno::run::broker::EgressGrants;

kelno::test::LoopbackServer& fast_upstream() {
  static kelno::test::LoopbackServer server(
      [](const kelno::test::SeenRequest&) { return kelno::test::http_response(200, "hello"); });
  return server;
}

kelno::test::LoopbackServer& slow_upstream() {
  static kelno::test::LoopbackServer server([](const kelno::test::SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return kelno::test::http_response(200, "slow");
  });
  return server;
}

std::shared_ptr<Broker> start_broker(std::size_t tools) {
  EgressGrants grants;
  for (std::size_t i = 0; i < tools; ++i) grants = std::move(grants).grant("t" + std::to_string(i), CallerGrant{});
  return *Broker::start(kelno::run::egress::EgressPolicy::unrestricted(), {}, std::move(grants), "RUN-E022");
}

std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

double g_direct_ns = 0;
double g_brokered_ns = 0;

// Mean time of 200 brokered calls, outside the benchmark loop, for the ratio
// lines.
double mean_call_ns(const Broker& broker, const std::string& token, const std::string& body) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) kelno::test::broker_call(broker.url(), token, body);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 200;
}

// The broker's records as a run's executor hands them to the cursors.
class BrokerRecords final : public kelno::run::executor::HostToolExecutor {
 public:
  explicit BrokerRecords(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}
  kelno::run::executor::ExecResult execute(std::string_view, std::string_view, const kelno::core::Json&,
                                           std::string_view) const override {
    return kelno::run::executor::ExecResult::Failed{kelno::run_core::FailCause::ExecutorError, "records only"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<kelno::run::broker::EgressRefusal> refusals() const override { return broker_->refusals(); }
  std::vector<kelno::run::broker::EgressCall> calls() const override { return broker_->calls(); }
  std::vector<kelno::run::broker::BlobRead> blob_reads() const override { return broker_->blob_reads(); }
  std::vector<kelno::run::broker::EgressAttempt> attempts() const override { return broker_->attempts(); }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<kelno::cal::KelnoFacade>) const override {}
  kelno::run::executor::ExecResult execute_code(std::string_view, std::string_view,
                                                const kelno::run::executor::PreparedCode&, const kelno::core::Json&,
                                                std::string_view) const override {
    return kelno::run::executor::ExecResult::Failed{kelno::run_core::FailCause::ExecutorError, "records only"};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const kelno::core::decide::DecisionBackend> decider() const override { return nullptr; }

 private:
  std::shared_ptr<Broker> broker_;
};

class JournalingKeeper final : public kelno::run::broker::RecordKeeper {
 public:
  JournalingKeeper(std::shared_ptr<kelno::cal::KelnoFacade> facade, std::shared_ptr<Broker> broker)
      : facade_(std::move(facade)), records_(std::move(broker)) {}
  bool keep() const override {
    return cursors_.journal(*facade_, records_, "bench", ++clock_, "agent:bench", std::nullopt).has_value();
  }

 private:
  std::shared_ptr<kelno::cal::KelnoFacade> facade_;
  BrokerRecords records_;
  mutable kelno::run::runner::BrokerCursors cursors_;
  mutable std::atomic<std::uint64_t> clock_{1};
};

void BM_DirectGet(benchmark::State& state) {
  const std::string url = fast_upstream().url("/x");
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_perform(h);
    curl_easy_cleanup(h);
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_perform(h);
    curl_easy_cleanup(h);
  }
  g_direct_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 200;
}
BENCHMARK(BM_DirectGet)->Unit(benchmark::kMicrosecond);

void BM_BrokeredGet(benchmark::State& state) {
  auto broker = start_broker(1);
  const std::string token = *broker->token_for("t0");
  const std::string body = R"({"url":")" + fast_upstream().url("/x") + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(kelno::test::broker_call(broker->url(), token, body));
  double brokered = mean_call_ns(*broker, token, body);
  g_brokered_ns = brokered;
  if (g_direct_ns > 0)
    std::printf("brokered GET %.0f us, direct GET %.0f us: %.0f us added per call (ratio %.2f)\n", brokered / 1e3,
                g_direct_ns / 1e3, (brokered - g_direct_ns) / 1e3, brokered / g_direct_ns);
}
BENCHMARK(BM_BrokeredGet)->Unit(benchmark::kMicrosecond);

void BM_BrokeredGetKept(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelno-egress-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto opened = kelno::store::open_internal((dir / "m.db").string(), kelno::store::KelnoOptions{},
                                              kelno::store::TelemetryMode::Off);
    if (!opened) {
      state.SkipWithError("cannot open the bench memory");
      return;
    }
    auto facade = kelno::cal::KelnoFacade::with_session(std::move(*opened), "team", "agent:bench");
    auto broker = start_broker(1);
    broker->bind_record_keeper(std::make_shared<JournalingKeeper>(facade, broker));
    const std::string token = *broker->token_for("t0");
    const std::string body = R"({"url":")" + fast_upstream().url("/x") + "\"}";
    for (auto _ : state) benchmark::DoNotOptimize(kelno::test::broker_call(broker->url(), token, body));
    double kept = mean_call_ns(*broker, token, body);
    if (g_brokered_ns > 0)
      std::printf("brokered GET with durable records %.0f us, kept in memory only %.0f us: %.0f us added per "
                  "exchange (ratio %.2f)\n",
                  kept / 1e3, g_brokered_ns / 1e3, (kept - g_brokered_ns) / 1e3, kept / g_brokered_ns);
    // The keeper holds the broker: unbinding lets both go.
    broker->bind_record_keeper(nullptr);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BrokeredGetKept)->Unit(benchmark::kMicrosecond);

void BM_SixteenToolsFiftyCallsEach(benchmark::State& state) {
  auto broker = start_broker(16);
  const std::string body = R"({"url":")" + slow_upstream().url("/x") + "\"}";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> calls;
    for (int t = 0; t < 16; ++t) {
      const std::string token = *broker->token_for("t" + std::to_string(t));
      for (int i = 0; i < 50; ++i)
        calls.emplace_back([&, token] { kelno::test::broker_call(broker->url(), token, body); });
    }
    for (auto& c : calls) c.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("16 tools x 50 calls to a 50 ms upstream: %.2f s wall (one call at a time: 40 s; ratio %.1fx)\n",
                wall, 40.0 / wall);
  }
}
BENCHMARK(BM_SixteenToolsFiftyCallsEach)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
