#pragma once
// What an inspection of a run answers from its journal, kept so that it
// does not cost the length of the run: the number of checkpoints and of
// effect entries, the latest checkpoint and the folded pause state, as of
// the journal grain `seq`. The head lives in one meta row per run; a read
// folds in only the grains journaled after `seq` and keeps the row again
// when it moved. A memory without the row (written before it existed, or
// by a handle that could not keep it) folds its whole journal once.
//
// The counts follow `load`: an effect entry is opened by the first grain of
// its key. When folding from a kept head the keys already seen are not at
// hand, so a grain opens an entry when it is an intent, or a result that
// supersedes nothing; the journal writers write exactly one intent per key
// and every result over its intent, so both rules count alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

struct RunHead {
  std::int64_t seq = 0;  // the last journal grain folded in
  std::uint64_t checkpoints = 0;
  std::uint64_t entries = 0;
  // The latest checkpoint: highest superstep, the later one among equals.
  std::optional<core::Hash> newest;
  std::uint64_t newest_superstep = 0;
  PauseLog pauses;
  // The members "superstep", "phase", "spent" and "pending_asks" of its
  // stored state, those it has; null when the state is no object or there
  // is no checkpoint. Kept with the head so that reading it costs nothing
  // of the state's size.
  core::Json summary;
};

// Needs the facade's store lock held by the caller for the whole call.
// VAL-E001 for a checkpoint without context or without scheduler state.
core::Result<RunHead> run_head(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

// The latest checkpoint's whole stored state, read by its address; null
// without a checkpoint. Same lock.
core::Result<core::Json> newest_state(store::Kelno& store, const RunHead& head);

// The whole stored state of a checkpoint, read by its address and, for a
// patched one, by those of the checkpoints it derives from back to a whole
// state. Same lock.
core::Result<core::Json> stored_state(store::Kelno& store, const core::Hash& checkpoint);

// The meta key of the run's head.
std::string run_head_key(std::string_view run_ns, std::string_view run_id);

}  // namespace kelno::run::journal
