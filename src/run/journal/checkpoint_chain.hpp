#pragma once
// The drive's writer of a run's checkpoints. A checkpoint stores the patch
// from the state of the one before it, and the whole state again once the
// patches written since the last whole state outweigh that state: a state
// that grows by what each superstep adds is then stored whole at sizes that
// double, so a run's checkpoints stay within a small multiple of what its
// supersteps changed, and rebuilding any state reads at most one whole
// state and patches that together weigh no more than it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/resume_view.hpp"
#include "run_core/checkpoint_forms.hpp"
#include "run_core/decision_record.hpp"
#include "run_core/run_context.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

class CheckpointChain {
 public:
  // Continuing after the newest row of the view (none for a fresh run).
  // VAL-E001 when its state does not rebuild.
  static core::Result<CheckpointChain> after(const JournalView& view);
  // The same from what a resumed drive read of the run.
  static CheckpointChain after(const ResumeView& view);

  // Writes the checkpoint of `state` derived from the last one, carrying
  // `head` (run_head.hpp; none to carry none); the store lock must be held
  // by the caller. With `still`, the checkpoint is written only when it
  // answers yes inside the write's transaction (see write_versions.hpp):
  // none, and nothing written, otherwise.
  core::Result<std::optional<core::Hash>> write(store::Kelno& store, std::string_view run_ns,
                                                std::string_view run_id, const core::Json& state,
                                                const run_core::DecisionRecord& decisions, std::int64_t created_at,
                                                std::string_view author, const core::Json* head = nullptr,
                                                const store::StillHolds& still = {});
  // The same for a form of the step machine: when the last checkpoint was
  // written from the form its patch is from, that patch is the one stored,
  // and the state is not compared again.
  core::Result<std::optional<core::Hash>> write(store::Kelno& store, std::string_view run_ns,
                                                std::string_view run_id, const run_core::StateForm& form,
                                                const run_core::DecisionRecord& decisions, std::int64_t created_at,
                                                std::string_view author, const core::Json* head = nullptr,
                                                const store::StillHolds& still = {});

  // The last checkpoint of a run, of `state`, in one transaction with the
  // run's other closing records (`with`, its outcome) and meta rows (`meta`,
  // its lease given back): a run's end is stored whole or not at all.
  core::Result<std::optional<core::Hash>> write_last(store::Kelno& store, std::string_view run_ns,
                                                     std::string_view run_id, const core::Json& state,
                                                     const run_core::DecisionRecord& decisions,
                                                     std::int64_t created_at, std::string_view author,
                                                     const core::Json* head, std::span<core::Grain* const> with,
                                                     const store::MetaChanges& meta,
                                                     const store::StillHolds& still = {});

  const std::optional<core::Hash>& last() const { return last_; }

  // The patch from the context of the last checkpoint to `input`, when
  // there is one and it weighs less than the input itself: what an intent
  // stores in place of an input taken from the context.
  std::optional<core::Json> input_patch(const core::Json& input) const;
  // The same for an input that is the run's context itself, found without
  // reading it when the context is unchanged since the last checkpoint's
  // form was taken: the patch is then the empty edit.
  std::optional<core::Json> input_patch(const core::Json& input, const run_core::RunContext& context) const;

 private:
  // The records a last checkpoint is written with.
  struct Closing {
    std::span<core::Grain* const> with;
    const store::MetaChanges* meta = nullptr;
  };
  core::Result<std::optional<core::Hash>> write_state(store::Kelno& store, std::string_view run_ns,
                                                      std::string_view run_id, const core::Json& state,
                                                      const core::Json* patch_from_last,
                                                      const run_core::DecisionRecord& decisions,
                                                      std::int64_t created_at, std::string_view author,
                                                      const core::Json* head, const store::StillHolds& still,
                                                      const Closing* closing = nullptr);

  std::optional<core::Hash> last_;
  core::Json last_state_;            // the state `last_` stores or rebuilds to
  std::uint64_t last_form_ = 0;      // the form it was written from, 0 for none
  std::uint64_t since_whole_ = 0;    // bytes of the patches since the last whole state
  std::uint64_t whole_bytes_ = 0;    // bytes of that whole state
  // The nodes of one superstep are handed the same context: the last
  // input asked about and its answer, until the next checkpoint.
  mutable std::optional<std::pair<core::Json, std::optional<core::Json>>> last_input_;
};

}  // namespace kelno::run::journal
