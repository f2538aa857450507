// The importers' readers: another memory system's export loaded into a
// scratch memory. The first input byte picks the format; the rest is the
// export (a mem0 history after a line holding only "==="). Whatever the
// export, the load ends with the text index no longer deferred, and one
// that succeeds wrote only readable records, each in the namespace it was
// given, no more of them than it reports, and a report of at most 51 notes.
// The report and the texts stored for each kept input are written down.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/record/grain_reader.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "fuzz_support.hpp"
#include "scratch_memory.hpp"

using namespace kelno;

namespace {

constexpr std::array<std::string_view, 8> kSources = {"jsonl", "zep",  "graphiti",     "langgraph",
                                                      "mem0",  "mem0-history", "letta", "letta-archival"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return 0;
  static fuzz::ScratchMemory& memory = fuzz::ScratchMemory::instance("migrate", 128);
  std::string ns;
  store::Kelno& store = memory.next(ns);
  const std::string_view source = kSources[data[0] % kSources.size()];
  const auto [payload, history] = fuzz::split_once(fuzz::as_text(data + 1, size - 1), "\n===\n");
  std::optional<std::string_view> given_history;
  if (data[0] & 0x80) given_history = history;
  const auto report = store::migrate_payload(store, ns, source, payload, given_history);
  FUZZ_CHECK(!store.text_index_deferred());
  if (!report) {
    fuzz::answer("refused " + report.error().to_string());
    return 0;
  }
  FUZZ_CHECK(report->notes.size() <= store::kMigrateNoteCap + 1);
  fuzz::answer("added " + std::to_string(report->added) + " superseded " + std::to_string(report->superseded) +
               " forgotten " + std::to_string(report->forgotten) + " notes " + std::to_string(report->notes.size()));

  const auto ns_id = store.term_lookup(ns);
  FUZZ_CHECK(ns_id.has_value());
  if (!*ns_id) {
    FUZZ_CHECK(report->added + report->superseded == 0);
    return 0;
  }
  const auto rows = store.db().query("SELECT blob FROM grains WHERE ns = ?1", {**ns_id});
  FUZZ_CHECK(rows.has_value());
  if (report->forgotten == 0) FUZZ_CHECK(rows->size() <= report->added + report->superseded);
  std::vector<std::string> stored;
  for (const auto& row : *rows) {
    const auto blob = row.blob(0);
    if (!blob) continue;
    const auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*blob));
    FUZZ_CHECK(grain.has_value());
    FUZZ_CHECK(grain->get_str("namespace") == std::optional<std::string_view>(ns));
    std::string one;
    for (const char* field : {"subject", "relation", "object", "content"})
      one += std::string(grain->get_str(field).value_or("-")) + "|";
    stored.push_back(std::move(one));
  }
  std::sort(stored.begin(), stored.end());
  std::string all = "stored";
  for (const auto& one : stored) all += " " + one;
  fuzz::answer(all);
  return 0;
}
