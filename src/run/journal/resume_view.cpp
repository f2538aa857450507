#include "run/journal/resume_view.hpp"

#include <algorithm>
#include <utility>

#include "core/grain/grain_type.hpp"
#include "core/json/json_writer.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/newest_entry.hpp"
#include "run_core/state_patch.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

using core::Json;

std::uint64_t weight(const Json& stored) { return core::write_sorted(stored).size(); }

// The records after the carried head as a drive needs them: the effect
// entries they make, the keys of those whose intent came before them, and
// the steering messages among them.
struct Tail {
  std::map<run_core::JournalKey, JournalEntry> entries;
  std::set<run_core::JournalKey> opened;  // keys whose intent is in the tail
  std::vector<Json> inputs;
  std::optional<std::int64_t> first_seq;

  // Classified in `load`'s order: checkpoint, steering message, pause
  // record, effect.
  void take(const store::RunGrain& rg, std::string_view run_id) {
    if (!first_seq) first_seq = rg.seq;
    const core::DeserializedGrain& g = rg.grain;
    if (is_checkpoint(g)) return;
    if (is_input(g)) {
      if (const Json* object = g.find("object")) inputs.push_back(*object);
      return;
    }
    if (pause_event(g)) return;
    merge_effect(entries, g, run_id);
    if (g.get_str("status") == std::optional<std::string_view>("pending")) {
      if (auto key = effect_key(g, run_id)) opened.insert(std::move(*key));
    }
  }
};

// The newest state rebuilt by address back to a whole one, with the chain's
// weights; none when a checkpoint of the chain is not stored or is no
// checkpoint of this run (the whole journal then says why).
core::Result<bool> rebuild_newest(store::Kelno& store, std::string_view run_id, const core::DeserializedGrain& newest,
                                  ResumeView& view) {
  std::vector<core::DeserializedGrain> patches;
  std::optional<core::DeserializedGrain> current;  // the grain at hand once past the newest
  for (const core::DeserializedGrain* g = &newest;;) {
    KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(*g));
    if (!stored.patch) {
      view.whole_bytes = weight(*stored.value);
      view.newest_state = *stored.value;
      break;
    }
    view.since_whole += weight(*stored.value);
    auto base = store::get_stored(store, *stored.base);
    if (!base) {
      if (base.error().kind() == core::ErrorKind::NotFound) return false;
      return std::unexpected(std::move(base.error()));
    }
    const auto record = store::machinery_record(*base);
    if (!is_checkpoint(*base) || !record || record->run_id != run_id) return false;
    if (current) {
      patches.push_back(std::move(*current));
    } else {
      patches.push_back(newest);
    }
    current = std::move(*base);
    g = &*current;
  }
  // `patches` holds the chain's patches newest first, the newest itself
  // first of all; they are applied oldest first.
  for (auto it = patches.rbegin(); it != patches.rend(); ++it) {
    KELNO_TRY(const StoredCheckpoint stored, stored_checkpoint(*it));
    if (!run_core::apply_state_patch(view.newest_state, *stored.value))
      return std::unexpected(core::KelnoError::validation("checkpoint " + it->hash.to_hex() +
                                                          " stores a patch that does not fit its base"));
  }
  return true;
}

// The steering messages from the newest state's `inputs_seen` on: those of
// the tail, and as many before it as the count the head carries says are
// missing. False when the count and the records disagree.
core::Result<bool> unseen_inputs(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                 std::uint64_t total, Tail& tail, ResumeView& view) {
  std::uint64_t seen = 0;
  if (view.newest_state.is_object()) {
    if (auto it = view.newest_state.find("inputs_seen"); it != view.newest_state.end()) {
      if (!it->is_number_unsigned()) return false;
      seen = it->get<std::uint64_t>();
    }
  }
  if (tail.inputs.size() > total) return false;
  std::vector<Json> older;  // newest first
  const std::uint64_t wanted = total > seen ? total - seen : 0;
  std::optional<std::int64_t> before = tail.first_seq;
  constexpr std::uint64_t kPage = 64;
  while (tail.inputs.size() + older.size() < wanted) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, run_ns, run_id, core::GrainType::Fact, before, kPage));
    for (store::RunGrain& rg : page) {
      before = rg.seq;
      const core::DeserializedGrain& g = rg.grain;
      if (!store::machinery_record(g) || !is_input(g)) continue;
      if (const Json* object = g.find("object")) older.push_back(*object);
      if (tail.inputs.size() + older.size() == wanted) break;
    }
    if (tail.inputs.size() + older.size() < wanted && page.size() < kPage) return false;
  }
  view.inputs.reserve(older.size() + tail.inputs.size());
  for (auto it = older.rbegin(); it != older.rend(); ++it) view.inputs.push_back(std::move(*it));
  for (Json& input : tail.inputs) view.inputs.push_back(std::move(input));
  view.inputs_before = total - view.inputs.size();
  return true;
}

}  // namespace

std::vector<const JournalEntry*> ResumeView::dangling(std::uint64_t superstep) const {
  std::vector<const JournalEntry*> out;
  for (const auto& [key, entry] : entries)
    if (!entry.outcome && entry.superstep >= superstep) out.push_back(&entry);
  return out;
}

core::Result<ResumeView> resume_view_of(JournalView&& whole) {
  ResumeView view;
  view.checkpoints = whole.checkpoints.size();
  if (!whole.checkpoints.empty()) {
    const std::size_t newest = whole.checkpoints.size() - 1;
    view.newest = whole.checkpoints[newest].hash;
    view.newest_superstep = whole.checkpoints[newest].superstep;
    KELNO_TRY(view.newest_state, whole.state(newest));
    for (std::size_t i = newest;; i = whole.checkpoints[i].base) {
      const CheckpointRow& row = whole.checkpoints[i];
      if (!row.patch) {
        view.whole_bytes = weight(row.stored);
        break;
      }
      view.since_whole += weight(row.stored);
    }
  }
  view.pauses = std::move(whole.pauses);
  view.inputs = std::move(whole.inputs);
  view.entries = std::move(whole.entries);
  view.last_seq = whole.last_seq;
  return view;
}

core::Result<std::optional<ResumeView>> read_resume_view(store::Kelno& store, std::string_view run_ns,
                                                         std::string_view run_id) {
  KELNO_TRY(std::optional<store::RunGrain> newest, newest_checkpoint_grain(store, run_ns, run_id));
  if (!newest) return std::optional<ResumeView>();
  Tail tail;
  KELNO_TRY(std::optional<RunHead> head,
            carried_run_head(store, run_ns, run_id, *newest,
                             [&](const store::RunGrain& rg) { tail.take(rg, run_id); }));
  if (!head || !head->inputs || head->newest != newest->grain.hash) return std::optional<ResumeView>();

  ResumeView view;
  KELNO_TRY(const bool rebuilt, rebuild_newest(store, run_id, newest->grain, view));
  if (!rebuilt) return std::optional<ResumeView>();
  KELNO_TRY(const bool counted, unseen_inputs(store, run_ns, run_id, *head->inputs, tail, view));
  if (!counted) return std::optional<ResumeView>();
  view.checkpoints = head->checkpoints;
  view.newest = head->newest;
  view.newest_superstep = head->newest_superstep;
  view.pauses = head->pauses;
  view.entries = std::move(tail.entries);
  view.last_seq = head->seq;
  // The entries of the tail's results whose intents came before it are
  // made whole as the pending asks' are.
  std::set<run_core::JournalKey> unopened;
  for (const auto& [key, entry] : view.entries)
    if (!tail.opened.contains(key)) unopened.insert(key);
  view.head = std::move(*head);
  view.tail = true;
  view.whole_entries = std::move(tail.opened);
  KELNO_TRY_VOID(complete_asked(store, run_ns, run_id, unopened, view));
  return std::optional(std::move(view));
}

core::Result<void> complete_asked(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                  const std::set<run_core::JournalKey>& keys, ResumeView& view) {
  if (!view.tail) return {};
  std::set<run_core::JournalKey> missing;
  for (const run_core::JournalKey& key : keys)
    if (!view.whole_entries.contains(key)) missing.insert(key);
  if (missing.empty()) return {};
  KELNO_TRY(auto found, newest_entries(store, run_ns, run_id, missing));
  for (const run_core::JournalKey& key : missing) {
    auto it = found.find(key);
    if (it == found.end()) {
      view.entries.erase(key);
    } else {
      view.entries.insert_or_assign(key, std::move(it->second));
    }
    view.whole_entries.insert(key);
  }
  return {};
}

}  // namespace kelno::run::journal
