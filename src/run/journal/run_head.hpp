#pragma once
// What an inspection of a run answers from its journal, without costing the
// length of the run: the number of checkpoints and of effect entries, the
// latest checkpoint and the folded pause state, as of the journal grain
// `seq`.
//
// The head is carried by the run's own records: each checkpoint the drive
// writes holds the head of the journal before it (member "head" of its
// context: the fold of every record up to `seq`, and the summary of its own
// state). A read takes the newest checkpoint, checked against its address
// like every other read of the journal, starts from the head it carries
// and folds the records after `seq` (the checkpoint itself among them).
// An altered checkpoint is refused (STO-E001 naming it); nothing outside
// the records is believed. A run whose newest checkpoint carries no head
// (written before checkpoints carried one, or without a checkpoint yet)
// folds its whole journal.
//
// The counts follow `load`: an effect entry is opened by the first grain of
// its key. When folding from a carried head the keys already seen are not
// at hand, so a grain opens an entry when it is an intent, or a result that
// supersedes nothing; the journal writers write exactly one intent per key
// and every result over its intent, so both rules count alike. `run_verify`
// compares the head an inspection shows with the fold of the whole journal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

struct RunHead {
  std::int64_t seq = 0;  // the last journal grain folded in
  // That grain's address. A sequence number is the memory's own: a memory
  // restored from a bundle numbers the same records otherwise, so a carried
  // head is continued from the grain it names, found by its address.
  std::optional<core::Hash> last;
  std::uint64_t checkpoints = 0;
  std::uint64_t entries = 0;
  // The latest checkpoint: highest superstep, the later one among equals.
  std::optional<core::Hash> newest;
  std::uint64_t newest_superstep = 0;
  PauseLog pauses;
  // The steering messages journaled, as `load` counts them; none when the
  // head was carried by a checkpoint written before heads counted them.
  std::optional<std::uint64_t> inputs;
  // The members "superstep", "phase", "spent" and "pending_asks" of its
  // stored state, those it has; null when the state is no object or there
  // is no checkpoint. Carried by the checkpoint, so that reading it costs
  // nothing of the state's size.
  core::Json summary;
};

// Needs the facade's store lock held by the caller for the whole call.
// VAL-E001 for a checkpoint without context or without scheduler state;
// STO-E001 for a record that does not hash to its address.
core::Result<RunHead> run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

// The head as `run_head` reads it when the newest checkpoint (`newest`, the
// run's newest State row that is one) carries a head of this form to go on
// from; every record folded after the carried head (the checkpoint itself
// among them) is handed to `seen` as well. None, with nothing handed, when
// it carries none. Same lock.
using SeenRecord = std::function<void(const store::RunGrain&)>;
core::Result<std::optional<RunHead>> carried_run_head(store::Kelno& store, std::string_view run_ns,
                                                      std::string_view run_id, const store::RunGrain& newest,
                                                      const SeenRecord& seen);

// `run_head` with the steering messages counted: a head carried without a
// count is folded again from the journal's beginning (once for a run
// journaled before heads counted them; its next checkpoint carries the
// count). What a drive moves on and carries. Same lock.
core::Result<RunHead> counted_run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

// Folds the records journaled after `head.seq` into it (the drive's own
// head, moved on before each checkpoint it writes). Same lock.
core::Result<void> fold_after(store::Kelno& store, std::string_view run_ns, std::string_view run_id, RunHead& head);

// The head folded from the whole journal, each checkpoint's summary taken
// from its stored state rather than from what it carries: what `run_verify`
// holds the head of `run_head` against. Same lock.
core::Result<RunHead> whole_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

// The same head from a journal already loaded whole (`load`), so that a
// caller holding the view does not read the journal a second time.
// VAL-E001 when the newest state's patch does not fit its base.
core::Result<RunHead> view_head(const JournalView& view);
// The same for a view whose effects are counted elsewhere (a replay's,
// replay_journal.hpp): `entries` is their number.
core::Result<RunHead> view_head(const JournalView& view, std::uint64_t entries);

// What a checkpoint of `state` carries when `before` is the head of the
// journal written before it.
core::Json carried_head(const RunHead& before, const core::Json& state);

// "" when the two heads say the same; otherwise the members that differ,
// "name: a≠b" joined with "; ".
std::string head_difference(const RunHead& shown, const RunHead& folded);

// The latest checkpoint's whole stored state, read by its address; null
// without a checkpoint. Same lock.
core::Result<core::Json> newest_state(store::Kelno& store, const RunHead& head);

// The whole stored state of a checkpoint, read by its address and, for a
// patched one, by those of the checkpoints it derives from back to a whole
// state. Same lock.
core::Result<core::Json> stored_state(store::Kelno& store, const core::Hash& checkpoint);

}  // namespace kelno::run::journal
