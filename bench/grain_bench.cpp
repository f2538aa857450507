// Grain record writer and reader: serialize + address, and decode, of a
// typical fact and of a body about the size of a 4 KiB transcript event.
#include <benchmark/benchmark.h>

#include <string>

#include "core/grain/fact.hpp"
#include "core/record/grain_body.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"

namespace {

using namespace kelno::core;

// Measures record writing and reading for a small grain and a large one. Two builders fix the
// content, and two templates hold the timing loops, so the four benchmarks differ only in grain
// and direction. Decoding serializes its grain once before timing and then reads that same record
// on each pass. A failure inside a loop marks the benchmark as failed and leaves the loop.
Fact typical_fact() {
  Fact f = Fact("user:42", "prefers", "dark mode in the editor").namespace_("shared").tags({"ui"});
  f.common().confidence = 0.9;
  f.common().created_at = 1700000000000;
  return f;
}

// An event-shaped body: a 4 KiB message with its role, session and model.
class EventSized final : public GrainKind<EventSized, GrainType::Event> {
 public:
  // Only this kind's own fields are written here; namespace and creation time are set through the
  // base class.
  Result<void> write_fields(GrainBody& body) const override {
    body.put_text("content", content);
    body.put_text("role", "assistant");
    body.put_text("session_id", "session-0001");
    body.put_text("model_id", "model-large");
    body.put_text("stop_reason", "end_turn");
    return {};
  }
  std::string content;
};

EventSized event_sized() {
  EventSized e;
  std::string text;
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 na\xC3\xAFve. ";
  // The sentence is 59 bytes, so the loop stops at 4130. The cut at 4096 falls 25 bytes into the
  // last copy, after "jumps", and splits no two-byte character.
  text.resize(4096);
  e.content = text;
  e = std::move(e).namespace_("shared");
  e.common().created_at = 1700000000000;
  return e;
}

template <class G>
void serialize_and_address(benchmark::State& state, const G& grain) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = serialize_grain(grain);
    if (!r) {
      state.SkipWithError("serialize failed");
      break;
    }
    bytes = r->bytes.size();
    benchmark::DoNotOptimize(r->hash);
  }
  state.SetItemsProcessed(state.iterations());
  // The size of the last record can stand for all passes because each one serializes the same
  // unchanged grain.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["record_bytes"] = static_cast<double>(bytes);
}

template <class G>
void decode(benchmark::State& state, const G& grain) {
  // The grain must serialize, as the result is dereferenced unchecked. The record lives outside
  // the loop so that its view stays valid throughout.
  const GrainRecord record = *serialize_grain(grain);
  for (auto _ : state) {
    auto d = deserialize_blob(record.view());
    if (!d) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(d->fields.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.bytes.size()));
}

void BM_FactSerializeAndAddress(benchmark::State& state) { serialize_and_address(state, typical_fact()); }
void BM_FactDecode(benchmark::State& state) { decode(state, typical_fact()); }
void BM_Event4KSerializeAndAddress(benchmark::State& state) { serialize_and_address(state, event_sized()); }
void BM_Event4KDecode(benchmark::State& state) { decode(state, event_sized()); }

BENCHMARK(BM_FactSerializeAndAddress);
BENCHMARK(BM_FactDecode);
BENCHMARK(BM_Event4KSerializeAndAddress);
BENCHMARK(BM_Event4KDecode);

}  // namespace
