#pragma once
// A run's journal as a replay reads it: what `load` reads, each effect's
// result kept as its record stores it until the replay takes it. A
// success's value stays the compact text of its record and becomes a value
// tree only when the replay asks for it, and the tree goes with the event
// that carries it; the records are read a few at a time. So what a replay
// holds of a run's effects weighs about what their records store of their
// results, not the decoded records or their trees, which are many times
// that. The checkpoint rows are held as `load` holds them.
//
// The rules of `load` hold unchanged: per key the last result read wins
// and a later intent never removes it; checkpoints and inputs are never
// merged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// One effect's journaled result as stored.
class StoredResult {
 public:
  explicit StoredResult(run_core::EffectOutcome::Failure failure) : outcome_(std::move(failure)) {}
  StoredResult(std::optional<std::string> text, run_core::EffectUsage usage)
      : outcome_(run_core::EffectOutcome::Success{nullptr, usage}), text_(std::move(text)) {}

  // The outcome `load` reads from the same record.
  run_core::EffectOutcome read() const;
  // The outcome without a success's value (null): its usage alone.
  const run_core::EffectOutcome& usage() const { return outcome_; }

 private:
  run_core::EffectOutcome outcome_;  // a success's value left null
  std::optional<std::string> text_;  // a success's value text, when it had one
};

struct ReplayJournal {
  JournalView view;  // `view.entries` stays empty: the effects are below
  // One per journaled effect key, holding its result when one was read.
  std::map<run_core::JournalKey, std::optional<StoredResult>> entries;

  std::uint64_t results() const;
};

// The facade's store lock must be held for the whole call; the errors are
// `load`'s.
core::Result<ReplayJournal> load_for_replay(store::Kelno& store, std::string_view run_ns, std::string_view run_id);

}  // namespace kelno::run::journal
