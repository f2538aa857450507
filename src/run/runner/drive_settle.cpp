// The pool's completions: waited for under a lease kept alive, then each
// effect's result journaled over its intent in dispatch order (a fold's
// summary beside it) and handed back to the step machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/tool.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/harness_records.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/runner/drive_loop.hpp"
#include "run/runner/effect_helpers.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

namespace {

using run_core::EffectOutcome;
using run_core::RunError;
using run_core::step::EventIn;

// The text a fold's model turn answered, without surrounding white space.
std::string fold_text(const EffectOutcome::Success& ok) {
  std::string text;
  if (ok.value.is_object()) {
    auto t = ok.value.find("text");
    if (t != ok.value.end() && t->is_string()) text = t->get<std::string>();
  }
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

bool DriveLoop::model_call_in_flight() const {
  for (const DispatchEntry& entry : dispatch_order_)
    if (!entry.outcome && entry.key.kind == run_core::EffectKind::Llm && !completed_.contains(entry.key)) return true;
  return false;
}

// A model call may wait on its provider for minutes; a cancel written by
// another thread or process meanwhile ends it here rather than at the next
// iteration. Tool calls are left to their own time limits.
void DriveLoop::stop_model_calls_on_cancel() {
  if (call_canceled_->load() || state_.cancel || !model_call_in_flight()) return;
  if (marker_along(facade_, cancel_chain_)) call_canceled_->store(true);
}

RunResult<void> DriveLoop::wait_pool() {
  // Woken at a third of the lease's life at the latest, so that one long
  // effect never lets the lease lapse while this drive still holds the run,
  // and four times a second while a model call is in flight, to look for a
  // cancel.
  const auto renew_wake = std::chrono::milliseconds(std::max<std::int64_t>(1, ttl_ms_ / 3));
  const auto cancel_wake = std::min(renew_wake, std::chrono::milliseconds(250));
  while (in_flight_ > 0) {
    auto done = pool_->recv_for(model_call_in_flight() ? cancel_wake : renew_wake);
    if (!done) {
      if (done.error() == executor::RecvError::Closed)
        return std::unexpected(RunError::store_failure("executor pool died"));
      stop_model_calls_on_cancel();
      KELNO_TRY_VOID(renew_chain());
      continue;
    }
    ++completions_;
    if (in_.options->crash_point == CrashPoint::BeforeResult && completions_ == in_.options->crash_at)
      return std::unexpected(RunError::store_failure("injected crash before result write"));
    completed_.insert_or_assign(done->key, std::move(done->outcome));
    KELNO_TRY_VOID(renew_chain());
    --in_flight_;
  }
  return {};
}

RunResult<void> DriveLoop::settle() {
  const std::int64_t at = now();
  events_.push_back(EventIn::Clock{static_cast<std::uint64_t>(at)});
  for (DispatchEntry& entry : dispatch_order_) {
    if (entry.outcome) {
      events_.push_back(EventIn::EffectDone{entry.key, std::move(*entry.outcome)});
      continue;
    }
    KELNO_TRY_VOID(settle_one(entry, at));
  }
  dispatch_order_.clear();
  completed_.clear();
  return {};
}

// One effect the pool carried out: its result journaled, announced and
// handed to the step machine.
// GCC 12 reports the move of the settled outcome's variant into the event
// queue as reading uninitialized members (a false positive of its flow
// analysis, seen only when this source is compiled alone).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
RunResult<void> DriveLoop::settle_one(DispatchEntry& entry, std::int64_t at) {
  auto done = completed_.find(entry.key);
  if (done == completed_.end())
    return std::unexpected(RunError::store_failure("completion for a missing dispatched effect"));
  auto intent = intent_hashes_.find(entry.key);
  if (intent == intent_hashes_.end()) return std::unexpected(RunError::store_failure("completion without intent"));
  EffectOutcome outcome = std::move(done->second);
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) -> core::Result<core::Hash> {
    core::Tool result = journal::result_tool(runner_.ns(), run_id_, in_.plan_hash, entry.key, entry.executor,
                                              outcome, state_.superstep, at, runner_.principal());
    return journal::write_result(s, intent->second, result);
  }));
  if (fold_keys_.contains(entry.key)) KELNO_TRY_VOID(write_fold(entry.key, outcome, at));
  const SettledDetail d = settled_detail(entry.key.kind == run_core::EffectKind::Llm, outcome);
  emit(stream::EffectSettled{state_.superstep, entry.key.node, entry.key.task_path, entry.key.attempt,
                             entry.key.effect_seq, succeeded(outcome), d.input_tokens, d.output_tokens,
                             d.finish_reason, d.error_type});
  settled_.insert_or_assign(entry.key, outcome);
  events_.push_back(EventIn::EffectDone{entry.key, std::move(outcome)});
  return {};
}
#pragma GCC diagnostic pop

// A successful fold with text leaves its summary in the harness namespace.
RunResult<void> DriveLoop::write_fold(const run_core::JournalKey& key, const EffectOutcome& outcome,
                                      std::int64_t at) {
  const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value);
  if (ok == nullptr) return {};
  const std::string text = fold_text(*ok);
  if (text.empty()) return {};
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
    return journal::write_fold_summary(s, runner_.ns(), run_id_, key, in_.plan_hash, text, at, runner_.principal(),
                                       in_.manifest->harness_ns);
  }));
  return {};
}

}  // namespace kelno::run::runner
