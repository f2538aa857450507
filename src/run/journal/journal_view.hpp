#pragma once
// A run's journal read back. `load` reads all of it (checkpoints, one entry
// per effect with intent and result merged, steering messages, the folded
// pause state); `poll_run` reads only what came after a cursor, during a
// drive. Both page the run index 512 grains at a time and need the facade's
// store lock held by the caller for the whole call.
//
// Which record wins, per effect key: the last intent sets intent_hash and
// superstep, the last result sets result_hash, outcome and result_at; a
// later intent never removes a result already read. Checkpoints and
// messages are never merged.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/journal/run_records.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// Pause state of one run:
//   state      open  paused  Request            Applied(open id)  Released(open id)
//   idle       -     false   requested          -                 -
//   requested  R     false   requested (new)    paused            idle
//   paused     R     true    requested (new)    paused (updated)  idle
// Events naming another request than the open one change nothing.
struct PauseLog {
  bool paused = false;
  std::uint64_t paused_superstep = 0;  // meaningful while paused
  std::int64_t paused_at = 0;          // meaningful while paused
  std::optional<PauseRequest> open;
  std::uint64_t requests = 0;  // the next request's pause_ordinal

  void apply(const PauseEvent& event);
  friend bool operator==(const PauseLog&, const PauseLog&) = default;
};

// A checkpoint as stored: its whole scheduler state, or the patch from the
// state of the checkpoint it derives from (see run_records.hpp). The states
// are rebuilt through `CheckpointStates`, each patch applied once.
struct CheckpointRow {
  run_core::DecisionRecord decisions;  // empty when absent or unreadable
  core::Json stored;                   // the state or the patch, not parsed
  bool patch = false;
  std::size_t base = 0;  // a patch's base row in `JournalView::checkpoints`
  std::uint64_t superstep = 0;
  core::Hash hash;
  // The checkpoint it derives from, whole or patched: the one written
  // before it in the same run, or for a fork's seed its base in the parent.
  std::optional<core::Hash> derives_from;
};

struct JournalEntry {
  run_core::JournalKey key;
  core::Hash intent_hash;  // the first record seen when no intent was read
  std::optional<core::Hash> result_hash;
  std::optional<run_core::EffectOutcome> outcome;
  std::int64_t result_at = 0;
  std::uint64_t superstep = 0;
};

struct JournalView {
  PauseLog pauses;
  std::vector<CheckpointRow> checkpoints;  // ascending superstep, ties in journal order
  std::vector<core::Json> inputs;          // steering messages, journal order
  std::map<run_core::JournalKey, JournalEntry> entries;
  std::int64_t last_seq = 0;  // where poll_run continues

  // Entries without an outcome from `superstep` on, in key order: the
  // effects in flight when the run stopped.
  std::vector<const JournalEntry*> dangling(std::uint64_t superstep) const;

  // The whole stored state of one row, and of the newest (null without a
  // checkpoint). VAL-E001 when a patch does not fit its base.
  core::Result<core::Json> state(std::size_t row) const;
  core::Result<core::Json> newest_state() const;
};

// The states of a view's rows, rebuilt one at a time: walking the rows in
// order applies each patch once to the state before it; going back starts
// again from the nearest whole state. The view must outlive the walk.
class CheckpointStates {
 public:
  explicit CheckpointStates(const std::vector<CheckpointRow>& rows) : rows_(&rows) {}

  // Valid until the next call. VAL-E001 when a patch does not fit its base.
  core::Result<const core::Json*> at(std::size_t row);
  // Takes the state last returned out of the walk.
  core::Json take();

 private:
  const std::vector<CheckpointRow>* rows_;
  std::optional<std::size_t> at_;
  core::Json state_;
};

// VAL-E001 for a checkpoint without context or without scheduler state.
core::Result<JournalView> load(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

struct Poll {
  std::vector<core::Json> inputs;
  std::vector<PauseEvent> pauses;
  std::int64_t cursor = 0;  // unchanged when nothing new was there
};
core::Result<Poll> poll_run(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                            std::int64_t cursor);

}  // namespace kelno::run::journal
