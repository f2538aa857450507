#pragma once
// What a drive continues a run from: the newest checkpoint's state and the
// weights of its patch chain, the number of checkpoints, the folded pause
// state, the steering messages the state may not have seen, the effect
// entries the drive can meet again and where polling goes on.
//
// Read two ways. `resume_view_of` takes it from the whole journal (`load`).
// `read_resume_view` reads only what came after the newest checkpoint: the
// head that checkpoint carries (run_head.hpp: counts, pause state, the
// number of steering messages), moved on over the records after it, its
// state rebuilt by address back to a whole one, and the entries of the
// records after it. It answers none whenever the run's own records do not
// allow that (no checkpoint; a head of another form, one without a count of
// steering messages, or one whose point is gone; a newest by superstep that
// is not the newest stored; a patch chain that leaves the run), and the
// caller reads the whole journal, which gives every error of its own. A
// record that does not hash to its address is refused (STO-E001) either
// way.
//
// Which entries a drive meets again: a checkpoint is written when nothing
// of its run is in flight but the asks it waits on (its pending asks), and
// the step machine names every later effect anew (attempts and effect
// sequence numbers only grow in the state), so the entries a drive from the
// newest checkpoint can look up are those of its pending asks and those
// journaled after it by a drive that stopped before the next one. The
// first are read with `complete_asked`, newest first back to the oldest of
// their intents; the second are the records after the checkpoint.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run_core/journal_key.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

struct ResumeView {
  std::uint64_t checkpoints = 0;  // checkpoint rows in the journal
  // The newest checkpoint (highest superstep, the later one among equals),
  // its whole state (null without a checkpoint), and the bytes of the
  // patches stored since its whole state and of that state, as the drive
  // that wrote them weighed them.
  std::optional<core::Hash> newest;
  std::uint64_t newest_superstep = 0;
  core::Json newest_state;
  std::uint64_t since_whole = 0;
  std::uint64_t whole_bytes = 0;
  PauseLog pauses;
  // The journal's steering messages from number `inputs_before` on, in
  // journal order: at least those after the newest state's `inputs_seen`.
  std::uint64_t inputs_before = 0;
  std::vector<core::Json> inputs;
  std::map<run_core::JournalKey, JournalEntry> entries;
  std::int64_t last_seq = 0;  // where poll_run continues
  // Read with the tail: the run's head as of `last_seq`, for the drive to
  // move on (none from the whole journal: the drive reads its own).
  std::optional<RunHead> head;
  // Read from the records after the newest checkpoint alone, and then the
  // keys whose entries are already those of the whole journal (their
  // intents are among those records, or they were completed).
  bool tail = false;
  std::set<run_core::JournalKey> whole_entries;

  // As JournalView::dangling.
  std::vector<const JournalEntry*> dangling(std::uint64_t superstep) const;
};

// VAL-E001 when the newest state's patch does not fit its base.
core::Result<ResumeView> resume_view_of(JournalView&& view);

// None when the records do not allow reading the tail alone (above). The
// caller holds the store lock for the whole call.
core::Result<std::optional<ResumeView>> read_resume_view(store::Kelno& store, std::string_view run_ns,
                                                         std::string_view run_id);

// Replaces the entries of `keys` (a tail view's pending asks) by those the
// whole journal gives them, read newest first. A view of the whole journal
// is left as it is. Same lock.
core::Result<void> complete_asked(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                  const std::set<run_core::JournalKey>& keys, ResumeView& view);

}  // namespace kelno::run::journal
