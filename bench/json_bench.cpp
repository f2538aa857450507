// Writing and reading back a CAL result of 50 typical grain results, in the
// sorted value form and in the streamed declaration-order text form.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json/json.hpp"

namespace {

using kelno::core::Json;

// Derives each field from i, so every run writes the same text. For i = 15 the subject is user-1,
// the confidence 0.65, the score 0.0625 and the hash 64 times 'f'. The quotes and the tab in the
// object make the writers escape, and the tags include a non-ASCII word.
Json grain_result(int i) {
  Json fields = Json::object();
  fields["subject"] = "user-" + std::to_string(i % 7);
  fields["relation"] = "prefers";
  fields["object"] = "dark mode in the editor, \"always\"\tplease #" + std::to_string(i);
  fields["confidence"] = 0.5 + i / 100.0;
  fields["created_at"] = 1700000000000 + i * 1000;
  fields["tags"] = Json::array({"ui", "preference", "caf\xC3\xA9"});
  fields["superseded_by"] = nullptr;
  Json result = Json::object();
  result["hash"] = std::string(64, "0123456789abcdef"[i % 16]);
  result["grain_type"] = "fact";
  result["score"] = 1.0 / (i + 1);
  result["fields"] = std::move(fields);
  return result;
}

// The count repeats the loop's bound, and BM_WriteStreamed writes the same 50 as a literal; all
// three have to change together.
Json results_payload() {
  Json results = Json::array();
  for (int i = 0; i < 50; ++i) results.push_back(grain_result(i));
  Json payload = Json::object();
  payload["type"] = "grains";
  payload["results"] = std::move(results);
  payload["count"] = 50;
  return payload;
}

void BM_WriteSorted(benchmark::State& state) {
  const Json payload = results_payload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kelno::core::write_sorted(payload);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSorted);

void BM_WriteStreamed(benchmark::State& state) {
  const Json payload = results_payload();
  // Borrowed from payload, which must outlive it. Indexing a const value does not insert a missing
  // key, so the keys read below have to be ones that grain_result sets.
  const Json& results = payload["results"];
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so later iterations reuse the buffer, whereas
    // BM_WriteSorted receives a new string each time.
    out.clear();
    kelno::core::JsonTextWriter w(out);
    w.begin_object().key("type").string("grains").key("results").begin_array();
    for (const Json& r : results) {
      w.begin_object()
          .key("hash").string(r["hash"].get_ref<const std::string&>())
          .key("grain_type").string(r["grain_type"].get_ref<const std::string&>())
          .key("score").floating(r["score"].get<double>())
          .key("fields").sorted(r["fields"])
          .end_object();
    }
    w.end_array().key("count").unsigned_integer(50).end_object();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteStreamed);

// The text is made once, outside the timed loop, so only parsing is measured.
void BM_ParseBack(benchmark::State& state) {
  const std::string text = kelno::core::write_sorted(results_payload());
  for (auto _ : state) {
    auto parsed = kelno::core::parse_json(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBack);

// Parses the same text as BM_ParseBack, which makes the two rates directly comparable.
void BM_ParseBuffered(benchmark::State& state) {
  const std::string text = kelno::core::write_sorted(results_payload());
  for (auto _ : state) {
    auto parsed = kelno::core::parse_buffered(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBuffered);

}  // namespace
