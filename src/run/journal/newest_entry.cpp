#include "run/journal/newest_entry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/grain/grain_type.hpp"
#include "run/journal/journal_grains.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

// An ask is nearly always raised in the run's last superstep, so the first
// page is small; a longer way back reads larger pages, a memory read's
// result (which carries its read record) weighing many times its entry.
constexpr std::uint64_t kFirstPage = 8;
constexpr std::uint64_t kLargestPage = 256;

run_core::EffectOutcome outcome_of(const core::DeserializedGrain& g, std::string_view status) {
  if (status == "failed") return failure_of(g);
  return run_core::EffectOutcome::Success{success_value(success_text(g)), success_usage(g)};
}

}  // namespace

core::Result<std::map<run_core::JournalKey, JournalEntry>> newest_entries(
    store::Kelno& store, std::string_view run_ns, std::string_view run_id, const std::set<run_core::JournalKey>& keys) {
  // Per key: the entry so far, and the newest result read so far, taken
  // into the entry when its intent (or the journal's beginning) is reached.
  struct Found {
    std::optional<JournalEntry> entry;
    std::optional<core::DeserializedGrain> newest_result;
    bool done = false;
  };
  std::map<run_core::JournalKey, Found> found;
  for (const run_core::JournalKey& key : keys) found.emplace(key, Found{});
  std::size_t open = found.size();
  std::optional<std::int64_t> before;
  for (std::uint64_t page_size = kFirstPage; open > 0; page_size = std::min(page_size * 4, kLargestPage)) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, run_ns, run_id, core::GrainType::Tool, before,
                                                          page_size));
    for (store::RunGrain& rg : page) {
      before = rg.seq;
      core::DeserializedGrain& g = rg.grain;
      // A host's record naming the run is none of the run's (as in `load`).
      if (!store::machinery_record(g)) continue;
      std::optional<run_core::JournalKey> key = effect_key(g, run_id);
      if (!key) continue;
      auto it = found.find(*key);
      if (it == found.end() || it->second.done) continue;
      Found& f = it->second;
      const std::uint64_t superstep = g.get_u64("superstep").value_or(0);
      const bool intent = g.get_str("status").value_or("completed") == "pending";
      // Read newest first, the oldest record seen so far stands for the
      // intent until one is met, as the first record read does in `load`.
      f.entry = JournalEntry{*key, g.hash, std::nullopt, std::nullopt, 0, superstep};
      if (intent) {
        f.done = true;
        --open;
        if (open == 0) break;
      } else if (!f.newest_result) {
        f.newest_result = std::move(g);
      }
    }
    if (page.size() < page_size) break;
  }
  std::map<run_core::JournalKey, JournalEntry> out;
  for (auto& [key, f] : found) {
    if (!f.entry) continue;
    if (f.newest_result) {
      const core::DeserializedGrain& g = *f.newest_result;
      const std::int64_t at = g.get_i64("created_at").value_or(0);
      f.entry->result_hash = g.hash;
      f.entry->result_at = at > 0 ? at : 0;
      f.entry->outcome = outcome_of(g, g.get_str("status").value_or("completed"));
    }
    out.emplace(key, std::move(*f.entry));
  }
  return out;
}

core::Result<std::optional<JournalEntry>> newest_entry(store::Kelno& store, std::string_view run_ns,
                                                       std::string_view run_id, const run_core::JournalKey& key) {
  KELNO_TRY(auto entries, newest_entries(store, run_ns, run_id, {key}));
  auto it = entries.find(key);
  if (it == entries.end()) return std::optional<JournalEntry>();
  return std::optional(std::move(it->second));
}

}  // namespace kelno::run::journal
