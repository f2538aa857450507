#pragma once
// The state of one drive, shared by the files that carry out its parts:
// the loop and the lease renewals (drive.cpp), the setup before the first
// iteration (drive_setup.cpp), intents (drive_intent.cpp), dispatch
// (drive_dispatch.cpp), the pool's completions and their results
// (drive_settle.cpp), and checkpoints and the end of a leg
// (drive_checkpoint.cpp). Private to the runner: only drive() makes one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/pool.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_head.hpp"
#include "run/lease/run_lease.hpp"
#include "run/runner/anon_boundary.hpp"
#include "run/runner/broker_keeper.hpp"
#include "run/runner/drive.hpp"
#include "run/runner/runner.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/stream/event_bus.hpp"
#include "run/stream/run_event.hpp"
#include "run_core/checkpoint_forms.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/command.hpp"
#include "run_core/step/event_in.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run::runner {

// One effect of an iteration, in dispatch order; its outcome is known at
// once (settled before, or carried out inline) or arrives from the pool.
struct DispatchEntry {
  run_core::JournalKey key;
  run_core::NodeExecutor executor;
  std::optional<run_core::EffectOutcome> outcome;  // none while in flight
};

class DriveLoop {
 public:
  DriveLoop(const Runner& runner, DriveInput& in) : runner_(runner), in_(in), facade_(*runner.facade()) {}
  DriveLoop(const DriveLoop&) = delete;
  DriveLoop& operator=(const DriveLoop&) = delete;

  RunResult<RunSession> run();
  RunResult<void> renew_own(std::int64_t now);
  const std::string& run_id() const { return run_id_; }

 private:
  using Command = run_core::step::Command;

  std::int64_t now() const { return static_cast<std::int64_t>(runner_.clock().now_ms()); }
  core::Json last_checkpoint() const {
    return checkpoints_.last() ? core::Json(checkpoints_.last()->to_hex()) : core::Json(nullptr);
  }
  // A request stands that the run has not honoured yet.
  bool pause_pending() const { return pause_.open && !pause_.paused; }
  static bool succeeded(const run_core::EffectOutcome& outcome) {
    return std::holds_alternative<run_core::EffectOutcome::Success>(outcome.value);
  }
  RunResult<void> renew_chain();
  void hand_back();

  // drive_setup.cpp
  RunResult<void> setup();
  RunResult<void> claim_slots_and_lease();
  void adopt_journal();
  RunResult<void> refuse_dangling() const;

  // drive.cpp
  RunResult<std::optional<RunSession>> iteration();
  void gather_events();
  RunResult<void> carry_out(const Command& command);

  // drive_intent.cpp
  RunResult<void> handle_intent(const Command::Intent& c);
  void announce_dispatch(const Command::Intent& c);

  // drive_dispatch.cpp
  RunResult<void> handle_dispatch(const Command::Dispatch& c);
  RunResult<void> dispatch_inline(const Command::Dispatch& c);
  RunResult<executor::PreparedLlm> prepare_model_turn(const Command::Dispatch& c,
                                                      const run_core::NodeExecutor::Abstract& abstract);
  RunResult<void> attach_code(const Command::Dispatch& c, executor::DispatchJob& job);
  std::optional<std::chrono::steady_clock::time_point> wall_deadline() const;
  RunResult<void> journal_refusal(const Command::Dispatch& c, const std::string& why);

  // drive_settle.cpp
  RunResult<void> wait_pool();
  bool model_call_in_flight() const;
  void stop_model_calls_on_cancel();
  RunResult<void> settle();
  RunResult<void> settle_one(DispatchEntry& entry, std::int64_t at);
  RunResult<void> write_fold(const run_core::JournalKey& key, const run_core::EffectOutcome& outcome,
                             std::int64_t at);

  // drive_checkpoint.cpp
  RunResult<void> handle_checkpoint(const Command::Checkpoint& c);
  core::Result<bool> still_as_read(store::Kelno& s);
  RunResult<void> overtaken();
  void written_checkpoint();
  std::optional<core::Json> carry(store::Kelno& s, const core::Json& state);
  RunResult<RunSession> finish(const run_core::RunOutcome& outcome);
  RunResult<RunSession> leave();
  RunResult<RunSession> park_paused();
  void release();

  void emit(stream::RunEvent event) {
    if (bus_) bus_->emit(std::move(event));
  }
  // A store call under the facade's lock; a store error is the run's store
  // failure.
  template <class F>
  auto store_call(F&& f) {
    auto r = facade_.with_store(std::forward<F>(f));
    using T = typename decltype(r)::value_type;
    if (!r) return RunResult<T>(std::unexpected(err_run(r.error())));
    if constexpr (std::is_void_v<T>) {
      return RunResult<T>();
    } else {
      return RunResult<T>(std::move(*r));
    }
  }

  const Runner& runner_;
  DriveInput& in_;
  const cal::KelnoFacade& facade_;
  run_core::SchedulerState state_;
  run_core::CheckpointForms forms_;  // each checkpoint's form made from the one before
  std::string run_id_;
  shadow::ArgSchemas arg_schemas_;
  run_core::step::StepEnv env_;
  std::vector<run_core::NodeExecutor> executors_;
  std::int64_t ttl_ms_ = lease::kDefaultTtlMs;
  std::optional<lease::RunLease> lease_;
  std::optional<std::int64_t> renewed_at_;  // the last renewal this drive made
  lease::RunSlots slots_;
  std::shared_ptr<stream::EventBus> bus_;
  std::optional<executor::Pool> pool_;

  std::map<run_core::JournalKey, core::Hash> intent_hashes_;
  std::map<run_core::JournalKey, run_core::EffectOutcome> settled_;
  std::vector<core::Json> pending_inputs_;
  std::int64_t poll_cursor_ = 0;
  // The run and the runs it is a subgraph child of: whose markers stop it.
  std::vector<std::string> cancel_chain_;
  journal::PauseLog pause_;
  journal::CheckpointChain checkpoints_;
  std::set<run_core::JournalKey> fold_keys_;
  ModelTokens tokens_;
  std::uint32_t intents_written_ = 0;
  std::uint32_t completions_ = 0;
  // The journal's head as of the last checkpoint written, moved on before
  // each next one; none once it could not be folded (the checkpoints then
  // carry none, and an inspection folds the whole journal).
  std::optional<journal::RunHead> head_;
  // The asks (tool call ids) of the newest checkpoint whose answers this
  // drive did not take, and how far the journal has been read for them: a
  // checkpoint is written only while none of them is answered.
  std::set<std::string> untaken_asks_;
  std::int64_t answers_cursor_ = 0;

  std::vector<run_core::step::EventIn> events_;
  std::optional<run_core::RunOutcome> pending_outcome_;
  std::optional<core::Json> envelope_;
  std::vector<DispatchEntry> dispatch_order_;
  std::map<run_core::JournalKey, run_core::EffectOutcome> completed_;
  std::size_t in_flight_ = 0;
  // Raised once a cancel reaches the run while model calls are in flight;
  // every model call of this drive reads it.
  std::shared_ptr<std::atomic<bool>> call_canceled_ = std::make_shared<std::atomic<bool>>(false);
  // Last, so that the keeper is unbound before anything it journals with
  // is gone.
  std::optional<KeptBrokerRecords> kept_records_;
};

}  // namespace kelno::run::runner
