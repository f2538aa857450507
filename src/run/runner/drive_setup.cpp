// What a drive does before its first step: the run's executors and tool
// schemas, its slots and lease, the journal's standing entries, what a
// stopped driver left in flight, and the dangling intents a resume refuses.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "run/journal/run_head.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/runner/drive_loop.hpp"
#include "run/runner/stopped_exchanges.hpp"
#include "run/step_context.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

RunResult<void> DriveLoop::setup() {
  const manifest::RunManifest& m = *in_.manifest;
  run_id_ = state_.run_id;
  executors_ = manifest::executors(m);
  KELNO_TRY(arg_schemas_, shadow::arg_schemas_for(facade_, m.pinned));
  KELNO_TRY(shadow::DecideContext context, shadow::decide_context_for(facade_, m));
  env_ = step_env_for(*in_.plan, m, arg_schemas_, context);
  checkpoints_ = journal::CheckpointChain::after(*in_.view);

  runner_.executor().bind_run_principal(runner_.principal());
  runner_.executor().bind_artifact_store(runner_.facade());
  KELNO_TRY_VOID(claim_slots_and_lease());
  if (runner_.observer()) bus_ = std::make_shared<stream::EventBus>(runner_.observer());
  if (in_.view->checkpoints > 0) {
    emit(stream::RunResumed{run_id_});
  } else {
    emit(stream::RunStarted{run_id_});
  }
  auto pool = executor::Pool::create(runner_.executor_ptr(), runner_.llm(),
                                     std::max<std::uint64_t>(1, in_.options->pool_workers));
  if (!pool) return std::unexpected(run_core::RunError::store_failure("executor pool died"));
  pool_.emplace(std::move(*pool));
  adopt_journal();

  runner_.broker_cursors().begin_drive(runner_.executor());
  // Under the lease and before any tool runs: what a stopped driver left in
  // flight is ended on record, and from here on every broker record is
  // journaled as it is made.
  KELNO_TRY_VOID(close_stopped_exchanges(facade_, run_id_, static_cast<std::uint64_t>(now()), runner_.principal(),
                                         m.harness_ns));
  kept_records_.emplace(runner_, run_id_, m.harness_ns);
  return refuse_dangling();
}

// The slots and the lease a resume brought, or claimed here; slots taken
// for a lease that cannot be had are given back.
RunResult<void> DriveLoop::claim_slots_and_lease() {
  const RunOptions& options = *in_.options;
  const std::string holder = lease::holder_for(runner_.principal(), options.node_id);
  if (auto refused = lease::check_ttl(options.lease_ttl_ms)) return std::unexpected(*refused);
  ttl_ms_ = options.lease_ttl_ms.value_or(lease::kDefaultTtlMs);
  if (in_.slots) {
    slots_ = std::move(*in_.slots);
  } else {
    KELNO_TRY(slots_, lease::RunSlots::claim(facade_, run_id_, runner_.principal(), now(), ttl_ms_,
                                             options.slot_caps));
  }
  if (in_.lease) {
    lease_ = std::move(*in_.lease);
    return {};
  }
  auto taken = lease::RunLease::acquire(facade_, run_id_, holder, now(), ttl_ms_);
  if (!taken) {
    slots_.release(facade_);
    return std::unexpected(taken.error());
  }
  lease_ = std::move(*taken);
  return {};
}

// The journal as the drive starts from it: the intents written and the
// outcomes settled, the pause state, where polling goes on, the cancel
// chain, the run's head and the inputs the state has not seen.
void DriveLoop::adopt_journal() {
  const journal::ResumeView& view = *in_.view;
  for (const auto& [key, entry] : view.entries) {
    intent_hashes_.emplace(key, entry.intent_hash);
    if (entry.outcome) settled_.emplace(key, *entry.outcome);
  }
  pause_ = view.pauses;
  poll_cursor_ = view.last_seq;
  cancel_chain_ = cancel_chain(facade_, runner_.ns(), run_id_);
  if (view.head) {
    head_ = *view.head;
  } else if (auto head = facade_.with_store(
                 [&](store::Kelno& s) { return journal::counted_run_head(s, runner_.ns(), run_id_); })) {
    head_ = std::move(*head);
  }
  // The view holds the journal's steering messages from `inputs_before` on,
  // at least those the state has not seen.
  const std::uint64_t inputs_end = view.inputs_before + view.inputs.size();
  for (std::uint64_t i = std::max<std::uint64_t>(state_.inputs_seen, view.inputs_before); i < inputs_end; ++i)
    pending_inputs_.push_back(view.inputs[i - view.inputs_before]);
  // The asks the drive starts from whose answers it was not handed: one
  // answered from here on is an answer the drive never takes.
  std::set<std::string> taken;
  for (const run_core::step::EventIn& event : events_) {
    if (const auto* answered = std::get_if<run_core::step::EventIn::AskAnswered>(&event.value)) {
      taken.insert(answered->tool_call_id);
    } else if (const auto* again = std::get_if<run_core::step::EventIn::Redispatch>(&event.value)) {
      taken.insert(again->tool_call_id);
    }
  }
  for (const auto& [id, pending] : state_.pending_asks) {
    if (!taken.contains(id)) untaken_asks_.insert(id);
  }
  answers_cursor_ = view.last_seq;
}

// With fail_on_dangling, a resume refuses an intent of the last superstep
// that has no result and no ask waiting on it.
RunResult<void> DriveLoop::refuse_dangling() const {
  const journal::ResumeView& view = *in_.view;
  if (view.checkpoints == 0 || !in_.options->fail_on_dangling) return {};
  for (const journal::JournalEntry* entry : view.dangling(view.newest_superstep)) {
    bool asked = false;
    for (const auto& [id, ask] : state_.pending_asks) asked = asked || ask.key == entry->key;
    if (!asked) return std::unexpected(run_core::RunError::dangling_intent(entry->key.tool_call_id()));
  }
  return {};
}

}  // namespace kelno::run::runner
