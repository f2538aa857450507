// The egress broker's cost per call and its concurrency.
//
// BM_DirectGet / BM_BrokeredGet: one GET of the same loopback URL, made with
// a fresh libcurl handle directly and through the broker; the ratio line
// gives the time the broker adds per call (target: under 1 ms).
//
// BM_SixteenToolsFiftyCallsEach: 16 tools making 50 calls each, all at once,
// through one broker to an upstream that answers after 50 ms; wall time per
// round (target: under 0.5 s, where serving one call at a time takes 40 s;
// the broker serves at most 64 connections at once).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/run/broker_client.hpp"
#include "../tests/run/loopback_server.hpp"
#include "run/broker/broker.hpp"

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
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) kelno::test::broker_call(broker->url(), token, body);
  double brokered = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 200;
  if (g_direct_ns > 0)
    std::printf("brokered GET %.0f us, direct GET %.0f us: %.0f us added per call (ratio %.2f)\n", brokered / 1e3,
                g_direct_ns / 1e3, (brokered - g_direct_ns) / 1e3, brokered / g_direct_ns);
}
BENCHMARK(BM_BrokeredGet)->Unit(benchmark::kMicrosecond);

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
