/*
 * Rebuilds a run's journal by paging through its grains in journal order and sorting each one by
 * kind: checkpoints, inputs and pause events go into the view, and the rest go to a callback,
 * which in load merges them into one entry per effect key. Checkpoints are ordered by superstep
 * only after the last page, because patches refer to their base by row position. States stay as
 * stored, whole or patch, and are rebuilt on request from the nearest whole one. poll_run is a
 * lighter read that collects only the inputs and pause events past a cursor.
 */
#include <algorithm>
#include <functional>
#include <utility>

#include "core/json/json_reader.hpp"
#include "run/journal/checkpoint_decisions.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/journal_grains.hpp"
#include "run_core/state_patch.hpp"
#include "run/manifest/persist.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

using run_core::EffectOutcome;
using run_core::JournalKey;

// The grain is read once: its state is moved out, not copied. A patch's
// base row is found once every row is read.
core::Result<CheckpointRow> checkpoint_row(core::DeserializedGrain& g, std::vector<core::Hash>& bases) {
  KELNO_TRY(StoredCheckpoint stored, stored_checkpoint(g));
  // stored.value points into g, so once it is moved from, the scheduler state must not be read
  // from g again.
  auto& value = const_cast<core::Json&>(*stored.value);  // NOLINT(cppcoreguidelines-pro-type-const-cast): g is ours
  CheckpointRow row{{}, std::move(value), stored.patch, 0, g.get_u64("superstep").value_or(0), g.hash, std::nullopt};
  // One hash goes in for each row, a placeholder when the state is whole, so that bases[i] belongs
  // to row i. order_checkpoints reads it only for patches.
  bases.push_back(stored.base.value_or(core::Hash(core::Hash::Bytes{})));
  if (auto from = g.get_str("derived_from")) {
    // A malformed hash is passed over here; for a patch, stored_checkpoint has already refused it.
    if (auto hash = core::Hash::from_hex(*from)) row.derives_from = *hash;
  }
  if (auto decisions = checkpoint_decisions(g)) row.decisions = std::move(*decisions);
  return row;
}

// Ascending superstep, ties in journal order; then each patch names its
// base row, which must be a checkpoint of the run read before it.
core::Result<void> order_checkpoints(std::vector<CheckpointRow>& rows, const std::vector<core::Hash>& bases) {
  // order lists the old row indices in their new order, and placed is its inverse. Supersteps 2,
  // 0, 1 give order 1, 2, 0 and placed 2, 0, 1: old row 0 ends up at index 2.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].superstep < rows[b].superstep; });
  std::vector<CheckpointRow> sorted;
  sorted.reserve(rows.size());
  std::map<core::Hash, std::size_t> position;  // by hash, among the rows read so far
  std::vector<std::size_t> placed(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) placed[order[i]] = i;
  // This walk follows journal order, not superstep order, so a base has to be stored before its
  // patch. The first row can therefore never be a patch, and every chain of bases ends at a whole
  // state.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].patch) {
      auto base = position.find(bases[i]);
      if (base == position.end())
        return std::unexpected(core::KelnoError::validation("checkpoint " + rows[i].hash.to_hex() +
                                                            " patches " + bases[i].to_hex() +
                                                            ", no earlier checkpoint of its run"));
      // The base is an index into the sorted rows, not into the order being walked.
      rows[i].base = placed[base->second];
    }
    // Entered after the lookup, so a row cannot be its own base. If a hash occurs twice, later
    // patches build on the later row.
    position.insert_or_assign(rows[i].hash, i);
  }
  // Rows are moved only once every base is resolved, since the loop above still reads their
  // hashes.
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

core::KelnoError unfit(const CheckpointRow& row) {
  return core::KelnoError::validation("checkpoint " + row.hash.to_hex() + " stores a patch that does not fit its base");
}


}  // namespace

// Folds one record into the entry of its key. The last result wins, and a later pending record
// changes the intent and superstep but keeps the result: pending at superstep 3, completed, then
// pending at 5 leaves superstep 5 with the outcome still set.
void merge_effect(std::map<JournalKey, JournalEntry>& entries, const core::DeserializedGrain& g,
                  std::string_view run_id) {
  std::optional<JournalKey> found = effect_key(g, run_id);
  if (!found) return;
  const JournalKey& key = *found;
  const std::uint64_t superstep = g.get_u64("superstep").value_or(0);
  const std::string_view status = g.get_str("status").value_or("completed");
  // An existing entry is left as it is. For a new key this record's hash stands for the intent,
  // even when the record is a result.
  auto [it, inserted] = entries.try_emplace(key, JournalEntry{key, g.hash, std::nullopt, std::nullopt, 0, superstep});
  JournalEntry& entry = it->second;
  if (status == "pending") {
    entry.intent_hash = g.hash;
    entry.superstep = superstep;
    return;
  }
  const std::int64_t at = g.get_i64("created_at").value_or(0);
  entry.result_hash = g.hash;
  entry.result_at = at > 0 ? at : 0;
  if (status == "failed") {
    entry.outcome = failure_of(g);
    return;
  }
  entry.outcome = EffectOutcome::Success{success_value(success_text(g)), success_usage(g)};
}

// Returns the seq of the last grain read, including one at which the callback stopped, or the
// given cursor when there was nothing to read.
core::Result<std::int64_t> page_run_while(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                          std::int64_t cursor,
                                          const std::function<core::Result<bool>(store::RunGrain&)>& each,
                                          std::uint64_t page_grains) {
  // With a page size of zero the short-page test below could never hold and the loop would not
  // end.
  const std::uint64_t kPage = page_grains == 0 ? 1 : page_grains;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains(store, run_ns, run_id, cursor, kPage));
    for (store::RunGrain& g : page) {
      // Advanced before the filter, so that grains passed over are not read again.
      cursor = g.seq;
      // A grain that carries the run's id but is no record only the run
      // machinery stores is a host's (a fact naming the run it came from):
      // the run never acts on it.
      if (!store::machinery_record(g.grain)) continue;
      KELNO_TRY(const bool more, each(g));
      if (!more) return cursor;
    }
    // Only a short page marks the end: 128 grains in pages of 64 take three reads, the last one
    // empty.
    if (page.size() < kPage) return cursor;
  }
}

core::Result<std::int64_t> page_run(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                    std::int64_t cursor,
                                    const std::function<core::Result<void>(store::RunGrain&)>& each,
                                    std::uint64_t page_grains) {
  return page_run_while(
      store, run_ns, run_id, cursor,
      [&](store::RunGrain& g) -> core::Result<bool> {
        KELNO_TRY_VOID(each(g));
        return true;
      },
      page_grains);
}

bool is_checkpoint(const core::DeserializedGrain& g) { return g.get_bool("checkpoint") == std::optional(true); }

bool is_input(const core::DeserializedGrain& g) { return g.get_str("relation") == std::optional(kRunInput); }

// The result points into g, so g must outlive it. A whole state is preferred when the context
// holds both forms.
core::Result<StoredCheckpoint> stored_checkpoint(const core::DeserializedGrain& g) {
  const core::Json* context = manifest::stored_context(g);
  if (!context) return std::unexpected(core::KelnoError::validation("checkpoint " + g.hash.to_hex() + " carries no context"));
  if (const core::Json* object = context; object->is_object()) {
    if (auto it = object->find("scheduler"); it != object->end()) return StoredCheckpoint{&*it, false, std::nullopt};
    if (auto it = object->find(kSchedulerPatch); it != object->end()) {
      std::optional<core::Hash> base;
      if (auto from = g.get_str("derived_from")) {
        if (auto hash = core::Hash::from_hex(*from)) base = *hash;
      }
      // An absent and a malformed derived_from end here alike, because a patch is useless without
      // its base.
      if (!base)
        return std::unexpected(core::KelnoError::validation("checkpoint " + g.hash.to_hex() +
                                                            " stores a patch but derives from no checkpoint"));
      return StoredCheckpoint{&*it, true, base};
    }
  }
  return std::unexpected(core::KelnoError::validation("checkpoint " + g.hash.to_hex() + " carries no scheduler state"));
}

// Gives no key unless both node and task_path are present; a missing attempt or effect_seq counts
// as 0, and any kind other than "llm", or none, counts as Tool.
std::optional<JournalKey> effect_key(const core::DeserializedGrain& g, std::string_view run_id) {
  const auto node = g.get_str("node");
  const auto task_path = g.get_str("task_path");
  if (!node || !task_path) return std::nullopt;
  const auto u32_of = [&](std::string_view name) {
    return static_cast<std::uint32_t>(g.get_u64(name).value_or(0));
  };
  return JournalKey{std::string(run_id),
                    std::string(*task_path),
                    std::string(*node),
                    u32_of("attempt"),
                    u32_of("effect_seq"),
                    g.get_str("effect_kind") == std::optional<std::string_view>("llm") ? run_core::EffectKind::Llm
                                                                                       : run_core::EffectKind::Tool};
}

// Only the latest request is open, and the other events count only if they name it. After requests
// A and B, a release of A changes nothing, while a release of B closes the pause.
void PauseLog::apply(const PauseEvent& event) {
  if (const auto* r = std::get_if<PauseEvent::Request>(&event.value)) {
    ++requests;
    open = r->request.clone();
    paused = false;
  } else if (const auto* a = std::get_if<PauseEvent::Applied>(&event.value)) {
    if (open && open->request == a->request) {
      paused = true;
      paused_superstep = a->superstep;
      paused_at = a->at;
    }
  } else if (const auto* rel = std::get_if<PauseEvent::Released>(&event.value)) {
    if (open && open->request == rel->request) {
      open.reset();
      paused = false;
    }
  }
}

// Walks back from the row until it meets the state already held or a whole one, then applies the
// patches forward. With row 0 whole, 1 patching 0 and 2 patching 1, a call for 2 while holding 1
// applies a single patch; going back to 1 afterwards restarts from 0. The returned pointer is to
// the shared state_, which the next call may change.
core::Result<const core::Json*> CheckpointStates::at(std::size_t row) {
  const std::vector<CheckpointRow>& rows = *rows_;
  // The rows from `row` back to a whole state, or to the one at hand.
  std::vector<std::size_t> chain;
  for (std::size_t i = row;;) {
    if (at_ == i) break;
    chain.push_back(i);
    if (!rows[i].patch) {
      at_.reset();
      break;
    }
    i = rows[i].base;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const CheckpointRow& r = rows[*it];
    if (!r.patch) {
      state_ = r.stored;
    } else if (!run_core::apply_state_patch(state_, r.stored)) {
      // Clearing at_ makes the next call start from a whole state instead of building on the one
      // whose patch failed.
      at_.reset();
      return std::unexpected(unfit(r));
    }
    // Updated at each step, so at_ names the row that state_ holds.
    at_ = *it;
  }
  return &state_;
}

// The state is moved out, so at_ is cleared first and a later at() has to rebuild.
core::Json CheckpointStates::take() {
  at_.reset();
  return std::move(state_);
}

core::Result<core::Json> JournalView::state(std::size_t row) const {
  CheckpointStates states(checkpoints);
  KELNO_TRY_VOID(states.at(row));
  return states.take();
}

// A run without checkpoints gives a null value, not an error. Otherwise the last row has the
// highest superstep, the later record winning a tie.
core::Result<core::Json> JournalView::newest_state() const {
  if (checkpoints.empty()) return core::Json(nullptr);
  return state(checkpoints.size() - 1);
}

// Effects that have no outcome yet, from the given superstep on; a failed effect has one and is
// left out. The pointers refer into entries and last only as long as those do.
std::vector<const JournalEntry*> JournalView::dangling(std::uint64_t superstep) const {
  std::vector<const JournalEntry*> out;
  for (const auto& [key, entry] : entries)
    if (!entry.outcome && entry.superstep >= superstep) out.push_back(&entry);
  return out;
}

// The callback gets whatever is no checkpoint, input or pause event, so it must cope with grains
// that carry no effect key. On an error the view may be partly filled.
core::Result<void> load_records(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                std::uint64_t page_grains, JournalView& view,
                                const std::function<void(core::DeserializedGrain&)>& effect) {
  std::vector<core::Hash> bases;  // by row, in journal order
  auto last = page_run(
      store, run_ns, run_id, 0,
      [&](store::RunGrain& rg) -> core::Result<void> {
        core::DeserializedGrain& g = rg.grain;
        if (is_checkpoint(g)) {
          auto row = checkpoint_row(g, bases);
          if (!row) return std::unexpected(std::move(row.error()));
          view.checkpoints.push_back(std::move(*row));
        } else if (is_input(g)) {
          if (const core::Json* object = g.find("object")) view.inputs.push_back(*object);
        } else if (auto pause = pause_event(g)) {
          view.pauses.apply(*pause);
        } else {
          effect(g);
        }
        return {};
      },
      page_grains);
  if (!last) return std::unexpected(std::move(last.error()));
  KELNO_TRY_VOID(order_checkpoints(view.checkpoints, bases));
  view.last_seq = *last;
  return {};
}

EffectOutcome::Failure failure_of(const core::DeserializedGrain& g) {
  const auto cause = core::parse_failure_cause(g.get_str("failure_cause").value_or(""));
  std::string detail(g.get_str("failure_detail").value_or(g.get_str("error").value_or("")));
  return EffectOutcome::Failure{cause.value_or(run_core::FailCause::Unknown), std::move(detail),
                                g.get_u64("usage_journal_bytes").value_or(0)};
}

// Missing text and text that does not parse both become null, so a caller cannot tell them from a
// stored null.
core::Json success_value(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  auto v = core::parse_json(*text);
  return v ? std::move(*v) : core::Json(nullptr);
}

run_core::EffectUsage success_usage(const core::DeserializedGrain& g) {
  return {g.get_u64("usage_journal_bytes").value_or(0), g.get_u64("usage_input_tokens").value_or(0),
          g.get_u64("usage_output_tokens").value_or(0), g.get_u64("usage_usd_micros").value_or(0)};
}

// tool_content wins whenever it is present, even if empty. The view refers to text held elsewhere,
// so use it while g is alive.
std::optional<std::string_view> success_text(const core::DeserializedGrain& g) {
  std::optional<std::string_view> content = g.get_str("tool_content");
  return content ? content : g.get_str("content");
}

core::Result<JournalView> load(store::Kelno& store, std::string_view run_ns, std::string_view run_id) {
  JournalView view;
  KELNO_TRY_VOID(load_records(store, run_ns, run_id, kJournalPage, view, [&](core::DeserializedGrain& g) {
    merge_effect(view.entries, g, run_id);
  }));
  return view;
}

core::Result<Poll> poll_run(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                            std::int64_t cursor) {
  // Inputs and pause events are facts; the effect records and checkpoints a
  // drive wrote since its last poll are passed over undecoded.
  constexpr std::uint64_t kPage = 512;
  Poll poll;
  for (;;) {
    auto page = store::run_fact_grains(store, run_ns, run_id, cursor, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const store::RunFactRow& row : *page) {
      // Moved past every row, including those skipped below, so that the next poll does not meet
      // them again.
      cursor = row.seq;
      if (!row.fact || !store::machinery_record(*row.fact)) continue;
      const core::DeserializedGrain& g = *row.fact;
      const core::Json* object = g.find("object");
      if (is_input(g) && object) {
        poll.inputs.push_back(*object);
      } else if (auto pause = pause_event(g)) {
        poll.pauses.push_back(std::move(*pause));
      }
    }
    if (page->size() < kPage) break;
  }
  poll.cursor = cursor;
  return poll;
}

}  // namespace kelno::run::journal
