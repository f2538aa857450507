#include "run/runner/drive.hpp"

#include <utility>
#include <variant>

#include "cal/facade/kelno_facade.hpp"
#include "core/overloaded.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/runner/drive_loop.hpp"
#include "run_core/ask.hpp"
#include "run_core/step/step.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

namespace {

using run_core::step::EventIn;

// The drives of this thread, innermost last: a nested child renews its
// ancestors' leases with its own, so a long child never lets a parent lapse.
thread_local std::vector<DriveLoop*> t_drives;

}  // namespace

RunResult<RunSession> DriveLoop::run() {
  state_ = std::move(in_.state);
  events_ = std::move(in_.events);
  KELNO_TRY_VOID(setup());
  t_drives.push_back(this);
  struct Pop {
    ~Pop() { t_drives.pop_back(); }
  } pop;
  for (;;) {
    auto done = iteration();
    if (!done) {
      if (in_.overtaken != DriveInput::Overtaken::No) hand_back();
      return std::unexpected(std::move(done).error());
    }
    if (*done) return std::move(**done);
  }
}

// An overtaken drive gives its caller the lease and the slots it holds, for
// the journal to be read again under them.
void DriveLoop::hand_back() {
  in_.lease = std::move(lease_);
  lease_.reset();
  in_.slots = std::move(slots_);
  slots_ = lease::RunSlots();
}

RunResult<std::optional<RunSession>> DriveLoop::iteration() {
  gather_events();
  auto [next, commands] = run_core::step::step(env_, std::move(state_), events_, forms_);
  state_ = std::move(next);
  events_.clear();
  pending_outcome_.reset();
  envelope_.reset();
  dispatch_order_.clear();
  completed_.clear();
  in_flight_ = 0;

  for (const Command& command : commands) KELNO_TRY_VOID(carry_out(command));
  if (pending_outcome_) return finish(*pending_outcome_);
  if (dispatch_order_.empty()) return leave();
  KELNO_TRY_VOID(wait_pool());
  KELNO_TRY_VOID(settle());
  envelope_.reset();
  return std::optional<RunSession>{};
}

// What reached the run since the last step: a cancel marker along its
// chain, inputs and pause requests journaled beside it.
void DriveLoop::gather_events() {
  if (!state_.cancel) {
    if (auto marker = marker_along(facade_, cancel_chain_)) {
      events_.push_back(EventIn::Clock{static_cast<std::uint64_t>(now())});
      events_.push_back(EventIn::Cancel{marker->first, marker->second});
    }
  }
  if (std::holds_alternative<run_core::Phase::Finished>(state_.phase.value)) return;
  auto polled = facade_.with_store(
      [&](store::Kelno& s) { return journal::poll_run(s, runner_.ns(), run_id_, poll_cursor_); });
  if (polled) {
    for (core::Json& input : polled->inputs) pending_inputs_.push_back(std::move(input));
    for (const journal::PauseEvent& event : polled->pauses) pause_.apply(event);
    poll_cursor_ = polled->cursor;
  }
  if (!pending_inputs_.empty() && std::holds_alternative<run_core::Phase::Open>(state_.phase.value)) {
    for (core::Json& input : pending_inputs_) events_.push_back(EventIn::Inbox{std::move(input)});
    pending_inputs_.clear();
  }
  if (pause_pending()) events_.push_back(EventIn::PauseRequested{});
}

RunResult<void> DriveLoop::carry_out(const Command& command) {
  return std::visit(core::overloaded{
                        [&](const Command::Intent& c) { return handle_intent(c); },
                        [&](const Command::Dispatch& c) { return handle_dispatch(c); },
                        [&](const Command::RaiseAsks& c) -> RunResult<void> {
                          for (const run_core::Ask& ask : c.asks) {
                            emit(stream::AskRaised{state_.superstep, ask.node, ask.tool_call_id});
                          }
                          envelope_ = core::Json{{"asks", run_core::asks_to_json(c.asks)},
                                                 {"checkpoint", last_checkpoint()},
                                                 {"kind", "requires_action"},
                                                 {"run_id", run_id_}};
                          return {};
                        },
                        [&](const Command::Checkpoint& c) { return handle_checkpoint(c); },
                        [&](const Command::Finish& c) -> RunResult<void> {
                          pending_outcome_ = c.outcome;
                          return {};
                        },
                    },
                    command.value);
}

// ---- the lease ----

void DriveLoop::release() {
  slots_.release(facade_);
  if (lease_) lease_->release(facade_);
}

RunResult<void> DriveLoop::renew_own(std::int64_t at) {
  // A lease renewed a moment ago has neither lapsed nor been taken over (a
  // takeover waits for it to expire), so it is renewed again only once a
  // tenth of its life has passed: renewing at every record would make the
  // lease rows most of a run's store writes.
  if (renewed_at_ && at >= *renewed_at_ && at - *renewed_at_ < ttl_ms_ / 10) return {};
  KELNO_TRY_VOID(lease_->renew(facade_, run_id_, at));
  slots_.renew(facade_, run_id_, at);
  renewed_at_ = at;
  return {};
}

RunResult<void> DriveLoop::renew_chain() {
  const std::int64_t at = now();
  // Ancestors first: a child whose parent lost its run must stop too.
  for (DriveLoop* drive : t_drives) {
    if (drive == this) continue;
    KELNO_TRY_VOID(drive->renew_own(at));
  }
  return renew_own(at);
}

RunResult<RunSession> drive(const Runner& runner, DriveInput& input) {
  std::string run_id;
  RunResult<RunSession> session = [&] {
    DriveLoop loop(runner, input);
    auto ran = loop.run();
    run_id = loop.run_id();
    return ran;
  }();
  // As the drive keeps the run's head, it leaves what an inspection reads
  // of the manifest kept, so that a dashboard's first look after a long
  // drive costs no more than its next.
  if (!run_id.empty()) runner.keep_inspection(run_id);
  return session;
}

}  // namespace kelno::run::runner
