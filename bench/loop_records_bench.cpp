// The loop records' hot paths. Targets: loading 10,000 stored
// recommendations (about 1 KB each) under 150 ms; rendering 100,000 summary
// lines under 50 ms; reading, writing back and storing a loop state of
// 10,000 statuses, 1,000 applied records and 5,000 outcomes under 40 ms;
// reading the example policy file under 20 µs. The baseline is nlohmann's own
// parse (and, for the state, dump) of the same texts, timed in the same run;
// the counter `vs_baseline` is our time over its time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/policy.hpp"
#include "loop/records/recommendation.hpp"

namespace {

using kelno::core::Json;
using namespace kelno::loop;

// Averages the wall time over reps calls, which must be at least one. The benchmarks use it after
// their own loop for both sides of a ratio, so that ours and the baseline are measured in the same
// way.
template <class F>
double mean_seconds(F&& f, int reps = 10) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

std::string hex_of(std::size_t i) {
  std::string h = std::to_string(i);
  return std::string(64 - h.size(), 'a') + h;
}

// Fills in recommendations that differ in target, evidence and creation time, and returns each as
// sorted JSON text, the form that the load benchmark parses.
std::vector<std::string> stored_recommendations(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    Recommendation r;
    r.analyzer = "loop.tool_failure/1";
    r.params_snapshot = Json{{"min_failures", 3}, {"window_days", 30}};
    r.origin = Origin::builtin();
    r.target_ref = "entity:fetch_url_" + std::to_string(i);
    r.action_kind = ActionKind::ClusterFailure;
    // The literal is split because a hex escape takes in every hex digit that follows; joined up,
    // the 'c' of cluster_failure would become part of the escape.
    r.dedup_key = "loop.tool_failure\x1ftool:fetch_url\x1f" "cluster_failure";
    r.summary = Summary{"tool_failure.cluster",
                        Json{{"tool", "fetch_url"}, {"count", 12}, {"rate", 40}, {"signature", "timeout after 30 s"}}};
    r.severity = Severity::Medium;
    // Neighbouring records share two of their three evidence addresses.
    r.evidence = {hex_of(i), hex_of(i + 1), hex_of(i + 2)};
    MetricSnapshot m;
    m.metric = "tool_failures";
    m.baseline = 12;
    m.unit = "count";
    m.n = 30;
    m.window = "30d";
    m.query = "RECALL event WHERE tool = \"fetch_url\" SINCE <applied_at> | COUNT";
    m.review_after_ms = 86400000;
    m.horizons_ms = {86400000, 604800000, 2592000000};
    r.metric = m;
    r.confidence = 0.8;
    r.importance = 0.6;
    r.created_at_ms = 1700000000000 + static_cast<std::int64_t>(i);
    r.guidance = "Retry with a longer timeout or a different mirror.";
    r.scope = {"team"};
    r.proposal = DataProposal{Json{{"advice", "raise the timeout"}}};
    out.push_back(kelno::core::write_sorted(r.to_json()));
  }
  return out;
}

void BM_LoadRecommendations10k(benchmark::State& state) {
  const auto texts = stored_recommendations(10000);
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  // Counts the records that parse and convert. The && keeps from_fields from seeing a failed
  // parse, and the caller compares the count with the number of texts, so one bad record is enough
  // to report an error.
  auto load = [&] {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto v = kelno::core::parse_buffered(texts[i]);
      ok += v && Recommendation::from_fields(hex_of(i), *v).has_value();
    }
    return ok;
  };
  for (auto _ : state) {
    if (load() != texts.size()) state.SkipWithError("a recommendation did not load");
  }
  const double ours = mean_seconds(load);
  // The baseline only parses, without building a record, so the ratio shows what the typed load
  // costs on top of reading the JSON.
  const double base = mean_seconds([&] {
    for (const auto& t : texts) benchmark::DoNotOptimize(Json::parse(t));
  });
  state.counters["vs_baseline"] = ours / base;
  state.counters["avg_bytes"] = static_cast<double>(bytes) / static_cast<double>(texts.size());
}
BENCHMARK(BM_LoadRecommendations10k)->Unit(benchmark::kMillisecond);

void BM_RenderSummaries100k(benchmark::State& state) {
  std::vector<Summary> summaries;
  // Alternates two kinds of summary with different arguments: 402 gives a cold.grain summary with
  // an age of 402 % 400 = 2 days, and 403 a tool_failure.cluster summary with a count of 403.
  for (std::size_t i = 0; i < 100000; ++i) {
    if (i % 2 == 0)
      summaries.push_back({"cold.grain", Json{{"subject", "entity-" + std::to_string(i)}, {"age_days", i % 400}}});
    else
      summaries.push_back({"tool_failure.cluster", Json{{"tool", "fetch"}, {"count", i}, {"rate", 12.5},
                                                         {"signature", "timeout"}}});
  }
  // Adds up the lengths so that the rendered text is used and the work has a result to return.
  auto render_all = [&] {
    std::size_t n = 0;
    for (const auto& s : summaries) n += s.render().size();
    return n;
  };
  for (auto _ : state) benchmark::DoNotOptimize(render_all());
  // Baseline: writing each summary's arguments as compact JSON text.
  const double ours = mean_seconds(render_all);
  const double base = mean_seconds([&] {
    for (const auto& s : summaries) benchmark::DoNotOptimize(s.args.dump());
  });
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_RenderSummaries100k)->Unit(benchmark::kMillisecond);

// Builds the state in three layers that share their keys: 10,000 status entries, applied and
// measured records for the first 1,000 of those, and outcomes for the same 1,000.
std::string big_state_text() {
  LoopPersisted s;
  for (std::size_t i = 0; i < 10000; ++i) {
    // Cycles through the status values 0 to 6.
    s.status_index[hex_of(i)] = static_cast<RecStatus>(i % 7);
    s.creators[hex_of(i)] = "engine:loop.cold_grains/1";
    // The offset keeps these addresses apart from the keys 0 to 9,999; the one of 50,000 below
    // does the same for the applied records.
    s.audit_heads[hex_of(i)] = hex_of(i + 20000);
  }
  for (std::size_t i = 0; i < 1000; ++i) {
    AppliedRecord a{1700000000000, "entity:e" + std::to_string(i), true, {hex_of(i + 50000)}, "FORGET x", std::nullopt, std::nullopt};
    s.applied[hex_of(i)] = a;
    s.measured[hex_of(i)] = {Checkpoint::after_ms(86400000), Checkpoint::after_runs(3)};
  }
  for (std::size_t i = 0; i < 5000; ++i) {
    OutcomeResult o;
    // Spreads 5,000 outcomes over the 1,000 applied records, five each: the outcomes 7, 1007,
    // 2007, 3007 and 4007 all go to hex_of(7).
    o.rec_hash = hex_of(i % 1000);
    o.metric = "tool_failures";
    o.baseline = 12;
    o.current = 4;
    o.verdict = "held";
    o.baseline_kind = "snapshot";
    o.horizon_ms = 86400000;
    o.checkpoint = Checkpoint::after_ms(86400000);
    o.measured_at_ms = 1700000000000;
    s.outcomes[o.rec_hash].push_back(o);
  }
  return kelno::core::write_sorted(s.to_value().value());
}

void BM_LoopStateRoundTrip(benchmark::State& state) {
  const std::string text = big_state_text();
  // Parsed once, ahead of the timing. The round trip therefore covers building the state from this
  // value and writing it back as text, while the baseline below parses the text and dumps it.
  const Json parsed = Json::parse(text);
  auto round_trip = [&] {
    auto s = LoopPersisted::from_value(parsed);
    return kelno::core::write_sorted(s->to_value().value());
  };
  for (auto _ : state) benchmark::DoNotOptimize(round_trip());
  const double ours = mean_seconds(round_trip);
  const double base = mean_seconds([&] { benchmark::DoNotOptimize(Json::parse(text).dump()); });
  state.counters["vs_baseline"] = ours / base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoopStateRoundTrip)->Unit(benchmark::kMillisecond);

constexpr std::string_view kPolicyExample =
    R"({"auto_apply_enabled": true, "auto_apply": [{"analyzer": "loop.duplicate_sweep", "targets": ["memory"], )"
    R"("max_severity": "low"}], "deny": ["loop.retention_sweep"], "cadence": {"every_ms": 3600000}})";

void BM_PolicyFromJson(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Policy::from_json(kPolicyExample);
    if (!p) state.SkipWithError(p.error().to_string().c_str());
    benchmark::DoNotOptimize(p);
  }
  // One read is too short to time well alone, so both means are taken over 10,000 calls instead of
  // the default ten.
  const double ours = mean_seconds([] { benchmark::DoNotOptimize(Policy::from_json(kPolicyExample)); }, 10000);
  const double base = mean_seconds([] { benchmark::DoNotOptimize(Json::parse(kPolicyExample)); }, 10000);
  state.counters["vs_baseline"] = ours / base;
}
BENCHMARK(BM_PolicyFromJson)->Unit(benchmark::kMicrosecond);

}  // namespace
