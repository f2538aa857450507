/*
 * Keeps the last checkpoint's hash and state in memory so that the next one can be stored as a
 * patch. The three public writers differ in where the patch comes from and in what is stored
 * beside the checkpoint, and all end in write_state, which chooses patch or whole state and moves
 * the kept fields on only after the store took the record. Intents use the same kept state to
 * store an input as a patch against the last checkpoint's context.
 */
#include "run/journal/checkpoint_chain.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_writer.hpp"
#include "run/journal/journal_add.hpp"
#include "run/journal/run_records.hpp"
#include "run_core/state_patch.hpp"
#include "store/kelno.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {

core::Result<CheckpointChain> CheckpointChain::after(const JournalView& view) {
  CheckpointChain chain;
  // An empty chain has no last hash, so its first write stores the whole state and derives from
  // nothing.
  if (view.checkpoints.empty()) return chain;
  const std::size_t newest = view.checkpoints.size() - 1;
  KELNO_TRY(chain.last_state_, view.state(newest));
  chain.last_ = view.checkpoints[newest].hash;
  // The weights as the drive that wrote the rows had them.
  for (std::size_t i = newest;; i = view.checkpoints[i].base) {
    // Goes from the newest row back through each base until a row that holds a whole state, the
    // only way out of the loop. With a whole state of 100 bytes followed by patches of 30 and 20,
    // since_whole_ becomes 50 and whole_bytes_ 100, so the next write weighs its patch as if the
    // chain had never been reloaded.
    const CheckpointRow& row = view.checkpoints[i];
    if (!row.patch) {
      chain.whole_bytes_ = core::write_sorted(row.stored).size();
      break;
    }
    chain.since_whole_ += core::write_sorted(row.stored).size();
  }
  return chain;
}

CheckpointChain CheckpointChain::after(const ResumeView& view) {
  CheckpointChain chain;
  if (!view.newest) return chain;
  chain.last_state_ = view.newest_state;
  chain.last_ = view.newest;
  chain.since_whole_ = view.since_whole;
  chain.whole_bytes_ = view.whole_bytes;
  return chain;
}

core::Result<std::optional<core::Hash>> CheckpointChain::write(store::Kelno& store, std::string_view run_ns,
                                                               std::string_view run_id, const core::Json& state,
                                                               const run_core::DecisionRecord& decisions,
                                                               std::int64_t created_at, std::string_view author,
                                                               const core::Json* head,
                                                               const store::StillHolds& still) {
  // This state comes from no form, so a form's patch offered later must not be taken as starting
  // from it.
  last_form_ = 0;
  return write_state(store, run_ns, run_id, state, nullptr, decisions, created_at, author, head, still);
}

core::Result<std::optional<core::Hash>> CheckpointChain::write(store::Kelno& store, std::string_view run_ns,
                                                               std::string_view run_id,
                                                               const run_core::StateForm& form,
                                                               const run_core::DecisionRecord& decisions,
                                                               std::int64_t created_at, std::string_view author,
                                                               const core::Json* head,
                                                               const store::StillHolds& still) {
  // Form id 0 stands for none, so two absent forms do not count as a match. When the patch does
  // not follow, write_state compares the states itself.
  const bool follows = form.patch && last_form_ != 0 && form.patch_of == last_form_;
  auto written = write_state(store, run_ns, run_id, *form.state, follows ? &*form.patch : nullptr, decisions,
                             created_at, author, head, still);
  // A failed or refused write forgets the form as well; the next form is then compared with
  // last_state_, which still matches the last stored checkpoint.
  last_form_ = written && *written ? form.id : 0;
  return written;
}

core::Result<std::optional<core::Hash>> CheckpointChain::write_last(
    store::Kelno& store, std::string_view run_ns, std::string_view run_id, const core::Json& state,
    const run_core::DecisionRecord& decisions, std::int64_t created_at, std::string_view author,
    const core::Json* head, std::span<core::Grain* const> with, const store::MetaChanges& meta,
    const store::StillHolds& still) {
  last_form_ = 0;
  // Closing only points at the caller's records and meta rows, which is enough because it is used
  // within this call alone.
  const Closing closing{with, &meta};
  return write_state(store, run_ns, run_id, state, nullptr, decisions, created_at, author, head, still, &closing);
}

namespace {

// A checkpoint, and the records it closes the run with, in one transaction;
// none when `still` answers no inside it.
core::Result<std::optional<core::Hash>> write_guarded(store::Kelno& store, core::State checkpoint,
                                                      std::span<core::Grain* const> with,
                                                      const store::MetaChanges& meta,
                                                      const store::StillHolds& still) {
  // The checkpoint goes first because its hash is read back from the front of the result. The list
  // holds pointers, so the checkpoint and the closing records must outlive the write.
  std::vector<store::NextVersion> versions{{std::nullopt, &checkpoint}};
  for (core::Grain* grain : with) versions.push_back({std::nullopt, grain});
  store::MachineryWrite machinery;
  KELNO_TRY(auto hashes, store::write_versions_with(store, versions, meta, still));
  // No hashes with a guard means that the guard said no, an ordinary outcome given as an empty
  // optional. Without a guard there is no such reason, so it becomes an error.
  if (!hashes) {
    if (still) return std::optional<core::Hash>();
    return std::unexpected(core::KelnoError::validation("a run's closing write claims no key"));
  }
  return std::optional(hashes->front());
}

}  // namespace

core::Result<std::optional<core::Hash>> CheckpointChain::write_state(
    store::Kelno& store, std::string_view run_ns, std::string_view run_id, const core::Json& state,
    const core::Json* patch_from_last, const run_core::DecisionRecord& decisions, std::int64_t created_at,
    std::string_view author, const core::Json* head, const store::StillHolds& still, const Closing* closing) {
  std::optional<core::Json> patch;
  std::uint64_t patch_bytes = 0;
  if (last_) {
    // A patch handed in is trusted to start from last_state_; the callers see to that by matching
    // form ids. Without one, the two states are compared here.
    patch = patch_from_last != nullptr ? *patch_from_last : run_core::state_patch(last_state_, state);
    patch_bytes = core::write_sorted(*patch).size();
    // With a whole state of 1000 bytes and 700 bytes of patches since, a patch of 300 is still
    // stored, as the sum only equals the limit, while one of 301 gives way to the whole state.
    if (since_whole_ + patch_bytes > whole_bytes_) patch.reset();
  }
  // Both forms take last_ as predecessor, so a whole state stored midway continues the chain
  // instead of starting a new one.
  core::State grain = patch ? checkpoint_patch_grain(run_ns, run_id, *patch, decisions, created_at, *last_, author,
                                                     head)
                            : checkpoint_grain(run_ns, run_id, state, decisions, created_at, last_, author, head);
  core::Result<std::optional<core::Hash>> written = std::optional<core::Hash>();
  if (closing != nullptr) {
    // A closing write takes this path with or without a guard, because its records must share one
    // transaction.
    written = write_guarded(store, std::move(grain), closing->with, *closing->meta, still);
  } else if (still && store::shared_schema(store.db()) != nullptr) {
    // On a shared schema the guard has to be asked inside the write's transaction, so even a lone
    // checkpoint goes through the guarded write.
    written = write_guarded(store, std::move(grain), {}, store::MetaChanges{}, still);
  } else if (still) {
    // A memory file has one writing handle, whose lock the caller holds
    // from this check to the write's commit: nothing comes between them.
    KELNO_TRY(const bool holds, still());
    if (!holds) return std::optional<core::Hash>();
    KELNO_TRY(core::Hash added, add_journal_record(store, grain));
    written = std::optional(added);
  } else {
    KELNO_TRY(core::Hash added, add_journal_record(store, grain));
    written = std::optional(added);
  }
  // Returning here leaves the kept fields describing the last checkpoint that was stored, so
  // another attempt is measured against that one.
  if (!written || !*written) return written;
  if (patch) {
    since_whole_ += patch_bytes;
  } else {
    since_whole_ = 0;
    whole_bytes_ = core::write_sorted(state).size();
  }
  // A patch taken from the step machine moves the kept state on by what
  // changed; any other is copied whole.
  if (!patch || patch_from_last == nullptr || !run_core::apply_state_patch(last_state_, *patch)) last_state_ = state;
  last_ = **written;
  // The remembered answer is a patch against the context of the previous checkpoint and would
  // rebuild a wrong input from the new one.
  last_input_.reset();
  return written;
}

std::optional<core::Json> CheckpointChain::input_patch(const core::Json& input,
                                                       const run_core::RunContext& context) const {
  // The input is the context's own value, which its share keeps from being
  // changed in place, and the context noted no change since it was marked
  // with the form of the last checkpoint: the input is that checkpoint's
  // context, and the patch between them the empty object edit.
  const std::set<std::string>* changed = context.changed_since(last_form_);
  // The test is on the address, not the content: an equal copy of the context held elsewhere takes
  // the slower comparing path.
  const bool as_checkpointed = &context.json() == &input && changed != nullptr && changed->empty();
  if (!as_checkpointed || !last_ || !input.is_object()) return input_patch(input);
  core::Json patch = run_core::state_patch(core::Json::object(), core::Json::object());
  // Two members write at least 13 bytes ({"":0,"a":0}), more than the
  // empty edit's 9; a smaller input is weighed.
  if (input.size() >= 2 || core::write_sorted(patch).size() < core::write_sorted(input).size()) return patch;
  // Reached by an empty object or one small member: {"a":1} writes 7 bytes, less than the patch's
  // 9, so the input is stored itself. {"name":1}, at 10 bytes, gets the patch.
  return std::nullopt;
}

std::optional<core::Json> CheckpointChain::input_patch(const core::Json& input) const {
  // A patch needs an object on both sides and a stored checkpoint to name as its base; otherwise
  // the caller has to store the input whole.
  if (!last_ || !input.is_object() || !last_state_.is_object()) return std::nullopt;
  auto context = last_state_.find("context");
  if (context == last_state_.end() || !context->is_object()) return std::nullopt;
  // The remembered answer may itself be none, so an input that no patch makes smaller is not
  // compared again either.
  if (last_input_ && run_core::same_json(last_input_->first, input)) return last_input_->second;
  core::Json patch = run_core::state_patch(*context, input);
  std::optional<core::Json> answer;
  // On equal sizes the input wins, since a patch that saves nothing would still need its base to
  // be rebuilt.
  if (core::write_sorted(patch).size() < core::write_sorted(input).size()) answer = std::move(patch);
  last_input_.emplace(input, answer);
  return answer;
}

}  // namespace kelno::run::journal
