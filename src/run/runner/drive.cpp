#include "run/runner/drive.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/observation.hpp"
#include "core/grain/tool.hpp"
#include "core/json/json_writer.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/executor/pool.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/harness_records.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/resolve.hpp"
#include "run/memread/execute.hpp"
#include "run/model/tool_call_llm.hpp"
#include "run/reducers.hpp"
#include "run/runner/anon_boundary.hpp"
#include "run/runner/broker_keeper.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/runner/driver_records.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/run_decide.hpp"
#include "run/runner/seam_messages.hpp"
#include "run/runner/stopped_exchanges.hpp"
#include "run/runner/subgraph.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/step_context.hpp"
#include "run/stream/event_bus.hpp"
#include "run_core/idempotency_key.hpp"
#include "run_core/step/step.hpp"
#include "store/blob/blob_store.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::runner {

namespace {

using run_core::EffectOutcome;
using run_core::JournalKey;
using run_core::NodeExecutor;
using run_core::RunError;
using run_core::step::Command;
using run_core::step::EventIn;

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

std::string_view executor_kind_name(const NodeExecutor& executor) {
  static constexpr std::string_view kNames[] = {"host", "client", "abstract", "subgraph", "memory", "decide"};
  return kNames[executor.value.index()];
}

std::optional<std::string> executor_tool_name(const NodeExecutor& executor) {
  return std::visit(overloaded{
                        [](const NodeExecutor::Host& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const NodeExecutor::Client& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const NodeExecutor::Decide& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    executor.value);
}

std::string_view tool_hash_of(const NodeExecutor& executor) {
  return std::visit(overloaded{
                        [](const NodeExecutor::Host& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Client& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Decide& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Subgraph& e) -> std::string_view { return e.tool_hash; },
                        [](const auto&) -> std::string_view { return {}; },
                    },
                    executor.value);
}

// A store call under the facade's lock; a store error is the run's store
// failure.
template <class F>
auto store_call_on(const cal::KelnoFacade& facade, F&& f) {
  auto r = facade.with_store(std::forward<F>(f));
  using T = typename decltype(r)::value_type;
  if (!r) return RunResult<T>(std::unexpected(err_run(r.error())));
  if constexpr (std::is_void_v<T>) {
    return RunResult<T>();
  } else {
    return RunResult<T>(std::move(*r));
  }
}

// A request stands that the run has not honoured yet.
bool pause_pending(const journal::PauseLog& log) { return log.open && !log.paused; }

bool is_ok(const EffectOutcome& outcome) { return std::holds_alternative<EffectOutcome::Success>(outcome.value); }

// The drives of this thread, innermost last: a nested child renews its
// ancestors' leases with its own, so a long child never lets a parent lapse.
thread_local std::vector<class DriveLoop*> t_drives;

struct DispatchEntry {
  JournalKey key;
  NodeExecutor executor;
  std::optional<EffectOutcome> outcome;  // none while in flight
};

class DriveLoop {
 public:
  DriveLoop(const Runner& runner, DriveInput& in) : runner_(runner), in_(in), facade_(*runner.facade()) {}

  RunResult<RunSession> run();
  RunResult<void> renew_own(std::int64_t now);
  const std::string& run_id() const { return run_id_; }

 private:
  std::int64_t now() const { return static_cast<std::int64_t>(runner_.clock().now_ms()); }
  core::Json last_checkpoint() const {
    return checkpoints_.last() ? core::Json(checkpoints_.last()->to_hex()) : core::Json(nullptr);
  }
  RunResult<void> renew_chain();
  RunResult<void> setup();
  RunResult<std::optional<RunSession>> iteration();
  RunResult<void> handle_intent(const Command::Intent& c);
  RunResult<void> handle_dispatch(const Command::Dispatch& c);
  RunResult<void> wait_pool();
  RunResult<void> settle();
  RunResult<void> handle_checkpoint(const Command::Checkpoint& c);
  std::optional<core::Json> carry(store::Kelno& s, const core::Json& state);
  RunResult<RunSession> finish(const run_core::RunOutcome& outcome);
  RunResult<RunSession> leave();
  void release();
  void emit(stream::RunEvent event) {
    if (bus_) bus_->emit(std::move(event));
  }
  template <class F>
  auto store_call(F&& f) {
    return store_call_on(facade_, std::forward<F>(f));
  }

  const Runner& runner_;
  DriveInput& in_;
  const cal::KelnoFacade& facade_;
  run_core::SchedulerState state_;
  run_core::CheckpointForms forms_;  // each checkpoint's form made from the one before
  std::string run_id_;
  shadow::ArgSchemas arg_schemas_;
  run_core::step::StepEnv env_;
  std::vector<NodeExecutor> executors_;
  std::int64_t ttl_ms_ = lease::kDefaultTtlMs;
  std::optional<lease::RunLease> lease_;
  std::optional<std::int64_t> renewed_at_;  // the last renewal this drive made
  lease::RunSlots slots_;
  std::shared_ptr<stream::EventBus> bus_;
  std::optional<executor::Pool> pool_;

  std::map<JournalKey, core::Hash> intent_hashes_;
  std::map<JournalKey, EffectOutcome> settled_;
  std::vector<core::Json> pending_inputs_;
  std::int64_t poll_cursor_ = 0;
  // The run and the runs it is a subgraph child of: whose markers stop it.
  std::vector<std::string> cancel_chain_;
  journal::PauseLog pause_;
  journal::CheckpointChain checkpoints_;
  std::set<JournalKey> fold_keys_;
  ModelTokens tokens_;
  std::uint32_t intents_written_ = 0;
  std::uint32_t completions_ = 0;
  // The journal's head as of the last checkpoint written, moved on before
  // each next one; none once it could not be folded (the checkpoints then
  // carry none, and an inspection folds the whole journal).
  std::optional<journal::RunHead> head_;

  std::vector<EventIn> events_;
  std::optional<run_core::RunOutcome> pending_outcome_;
  std::optional<core::Json> envelope_;
  std::vector<DispatchEntry> dispatch_order_;
  std::map<JournalKey, EffectOutcome> completed_;
  std::size_t in_flight_ = 0;
  // Last, so that the keeper is unbound before anything it journals with
  // is gone.
  std::optional<KeptBrokerRecords> kept_records_;
};

// ---- setup ----

RunResult<void> DriveLoop::setup() {
  const manifest::RunManifest& m = *in_.manifest;
  const RunOptions& options = *in_.options;
  run_id_ = state_.run_id;
  executors_ = manifest::executors(m);
  KELNO_TRY(arg_schemas_, shadow::arg_schemas_for(facade_, m.pinned));
  KELNO_TRY(shadow::DecideContext context, shadow::decide_context_for(facade_, m));
  env_ = step_env_for(*in_.plan, m, arg_schemas_, context);
  auto chain = journal::CheckpointChain::after(*in_.view);
  if (!chain) return std::unexpected(err_run(chain.error()));
  checkpoints_ = std::move(*chain);

  runner_.executor().bind_run_principal(runner_.principal());
  runner_.executor().bind_artifact_store(runner_.facade());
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
  } else {
    auto taken = lease::RunLease::acquire(facade_, run_id_, holder, now(), ttl_ms_);
    if (!taken) {
      slots_.release(facade_);
      return std::unexpected(taken.error());
    }
    lease_ = std::move(*taken);
  }
  if (runner_.observer()) bus_ = std::make_shared<stream::EventBus>(runner_.observer());
  const journal::JournalView& view = *in_.view;
  if (!view.checkpoints.empty()) {
    emit(stream::RunResumed{run_id_});
  } else {
    emit(stream::RunStarted{run_id_});
  }
  auto pool = executor::Pool::create(runner_.executor_ptr(), runner_.llm(),
                                     std::max<std::uint64_t>(1, options.pool_workers));
  if (!pool) return std::unexpected(RunError::store_failure("executor pool died"));
  pool_.emplace(std::move(*pool));

  for (const auto& [key, entry] : view.entries) {
    intent_hashes_.emplace(key, entry.intent_hash);
    if (entry.outcome) settled_.emplace(key, *entry.outcome);
  }
  pause_ = view.pauses;
  poll_cursor_ = view.last_seq;
  cancel_chain_ = cancel_chain(facade_, runner_.ns(), run_id_);
  if (auto head = facade_.with_store([&](store::Kelno& s) { return journal::run_head(s, runner_.ns(), run_id_); })) {
    head_ = std::move(*head);
  }
  for (std::size_t i = state_.inputs_seen; i < view.inputs.size(); ++i) pending_inputs_.push_back(view.inputs[i]);

  runner_.broker_cursors().begin_drive(runner_.executor());
  // Under the lease and before any tool runs: what a stopped driver left in
  // flight is ended on record, and from here on every broker record is
  // journaled as it is made.
  KELNO_TRY_VOID(close_stopped_exchanges(facade_, run_id_, static_cast<std::uint64_t>(now()), runner_.principal(),
                                         m.harness_ns));
  kept_records_.emplace(runner_, run_id_, m.harness_ns);

  if (!view.checkpoints.empty() && options.fail_on_dangling) {
    for (const journal::JournalEntry* entry : view.dangling(view.checkpoints.back().superstep)) {
      bool asked = false;
      for (const auto& [id, ask] : state_.pending_asks) asked = asked || ask.key == entry->key;
      if (!asked) return std::unexpected(RunError::dangling_intent(entry->key.tool_call_id()));
    }
  }
  return {};
}

// ---- the loop ----

RunResult<RunSession> DriveLoop::run() {
  state_ = std::move(in_.state);
  events_ = std::move(in_.events);
  KELNO_TRY_VOID(setup());
  t_drives.push_back(this);
  struct Pop {
    ~Pop() { t_drives.pop_back(); }
  } pop;
  for (;;) {
    KELNO_TRY(auto done, iteration());
    if (done) return std::move(*done);
  }
}

RunResult<std::optional<RunSession>> DriveLoop::iteration() {
  if (!state_.cancel) {
    if (auto marker = marker_along(facade_, cancel_chain_)) {
      events_.push_back(EventIn::Clock{static_cast<std::uint64_t>(now())});
      events_.push_back(EventIn::Cancel{marker->first, marker->second});
    }
  }
  if (!std::holds_alternative<run_core::Phase::Finished>(state_.phase.value)) {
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
    if (pause_pending(pause_)) events_.push_back(EventIn::PauseRequested{});
  }
  auto [next, commands] = run_core::step::step(env_, std::move(state_), events_, forms_);
  state_ = std::move(next);
  events_.clear();
  pending_outcome_.reset();
  envelope_.reset();
  dispatch_order_.clear();
  completed_.clear();
  in_flight_ = 0;

  for (const Command& command : commands) {
    KELNO_TRY_VOID(std::visit(
        overloaded{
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
        command.value));
  }
  if (pending_outcome_) return finish(*pending_outcome_);
  if (dispatch_order_.empty()) return leave();
  KELNO_TRY_VOID(wait_pool());
  KELNO_TRY_VOID(settle());
  envelope_.reset();
  return std::optional<RunSession>{};
}

// ---- intents and dispatch ----

RunResult<void> DriveLoop::handle_intent(const Command::Intent& c) {
  if (auto known = intent_hashes_.find(c.key); known != intent_hashes_.end()) {
    if (settled_.contains(c.key)) return {};
    const std::string text = "redelivery of intent " + known->second.to_hex() + " for " + c.key.tool_call_id();
    KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
      return write_redelivery(s, run_id_, text, c.clock_ms, runner_.principal());
    }));
    return {};
  }
  // Computed before the store lock is taken: the patch may read the whole
  // context.
  const std::optional<core::Json> patch = checkpoints_.input_patch(*c.input, state_.context);
  KELNO_TRY(core::Hash hash, store_call([&](store::Kelno& s) {
              const auto at = static_cast<std::int64_t>(c.clock_ms);
              if (patch)
                return journal::write_intent_patched(s, runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor,
                                                     *patch, *checkpoints_.last(), c.superstep, at,
                                                     runner_.principal());
              return journal::write_intent(s, runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor, *c.input,
                                           c.superstep, at, runner_.principal());
            }));
  stream::NodeDispatched event;
  event.superstep = c.superstep;
  event.node = c.key.node;
  event.task_path = c.key.task_path;
  event.attempt = c.key.attempt;
  event.effect_seq = c.key.effect_seq;
  const bool model_turn = c.key.kind == run_core::EffectKind::Llm;
  event.effect_kind = model_turn ? "llm" : "tool";
  event.executor_kind = std::string(executor_kind_name(c.executor));
  const std::size_t position = in_.plan->node_index(c.key.node).value_or(in_.plan->nodes.size());
  auto flow = state_.abstract_flows.find(run_core::flow_key(position, c.key.task_path));
  if (flow != state_.abstract_flows.end()) {
    event.agent_name = c.key.node;
    if (auto call = flow->second.pending_tools.find(c.key.effect_seq); call != flow->second.pending_tools.end())
      event.tool_call_id = call->second.model_call_id;
    if (runner_.llm()) event.provider = runner_.llm()->provider();
  }
  event.tool_name = executor_tool_name(c.executor);
  if (model_turn) {
    if (runner_.llm()) event.model = runner_.llm()->model();
    event.max_tokens = static_cast<std::uint32_t>(env_.llm_max_tokens);
    event.temperature = 0.0;
  }
  emit(std::move(event));
  intent_hashes_.emplace(c.key, hash);
  ++intents_written_;
  if (in_.options->crash_point == CrashPoint::AfterIntent && intents_written_ == in_.options->crash_at)
    return std::unexpected(RunError::store_failure("injected crash after intent write"));
  return {};
}

RunResult<void> DriveLoop::handle_dispatch(const Command::Dispatch& c) {
  if (auto done = settled_.find(c.key); done != settled_.end()) {
    dispatch_order_.push_back({c.key, c.executor, done->second});
    return {};
  }
  const auto kind = c.executor.value.index();
  if (kind == 3 || kind == 4 || kind == 5) {
    std::optional<core::Json> read_record;
    EffectOutcome outcome = EffectOutcome::Failure{};
    if (kind == 3) {
      outcome = run_subgraph_effect(runner_, run_id_, c.key, std::string(tool_hash_of(c.executor)), *c.input,
                                    *in_.options);
    } else if (kind == 4) {
      const auto& read = std::get<NodeExecutor::MemoryRead>(c.executor.value);
      auto result = memread::execute(facade_, runner_.ns(), read.read, *c.input);
      outcome = std::move(result.outcome);
      read_record = std::move(result.record);
    } else {
      outcome = run_decide(runner_, c.key.node, c.executor, *c.input, in_.manifest->pinned, arg_schemas_);
    }
    auto intent = intent_hashes_.find(c.key);
    if (intent == intent_hashes_.end())
      return std::unexpected(RunError::store_failure(std::string(executor_kind_name(c.executor)) +
                                                     " dispatch without intent"));
    const std::int64_t at = now();
    // A result is written only under a live lease.
    KELNO_TRY_VOID(renew_chain());
    KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
      return journal::write_result_with_read(s, runner_.ns(), run_id_, in_.plan_hash, intent->second, c.key,
                                             c.executor, outcome, read_record, state_.superstep, at,
                                             runner_.principal());
    }));
    const SettledDetail d = settled_detail(false, outcome);
    emit(stream::EffectSettled{state_.superstep, c.key.node, c.key.task_path, c.key.attempt, c.key.effect_seq,
                               is_ok(outcome), d.input_tokens, d.output_tokens, d.finish_reason, d.error_type});
    settled_.insert_or_assign(c.key, outcome);
    dispatch_order_.push_back({c.key, c.executor, std::move(outcome)});
    return {};
  }

  executor::DispatchJob job{c.key, {}, std::nullopt, std::nullopt, c.executor, core::Json()};
  if (c.key.kind == run_core::EffectKind::Llm) {
    const auto* abstract = std::get_if<NodeExecutor::Abstract>(&c.executor.value);
    if (abstract == nullptr) return std::unexpected(RunError::store_failure("llm effect on a non-abstract node"));
    const bool fold = c.input->is_object() && c.input->contains("fold");
    if (fold) fold_keys_.insert(c.key);
    std::vector<run_core::OfferedTool> offered = abstract->tools;
    if (c.input->is_object()) {
      auto offer = c.input->find("offer");
      if (offer != c.input->end() && offer->is_object()) {
        auto names = offer->find("tools");
        if (names != offer->end() && names->is_array()) {
          std::vector<run_core::OfferedTool> narrowed;
          for (const run_core::OfferedTool& tool : abstract->tools) {
            for (const core::Json& name : *names) {
              if (name.is_string() && name.get<std::string>() == tool.tool_name) {
                narrowed.push_back(tool);
                break;
              }
            }
          }
          offered = std::move(narrowed);
        }
      }
    }
    executor::PreparedLlm prepared;
    if (!fold) {
      for (const run_core::OfferedTool& tool : offered) {
        auto hash = core::Hash::from_hex(tool.tool_hash);
        if (!hash) return std::unexpected(err_run(hash.error()));
        KELNO_TRY(auto grain, store_call([&](store::Kelno& s) { return store::get(s, *hash); }));
        auto definition = core::to_tool(grain);
        if (!definition) return std::unexpected(err_run(definition.error()));
        prepared.tools.push_back(std::move(*definition));
      }
    }
    if (bus_) {
      std::shared_ptr<stream::EventBus> bus = bus_;
      prepared.on_delta = [bus, node = c.key.node, path = c.key.task_path,
                           attempt = c.key.attempt](std::string_view text) {
        bus->emit(stream::TokenChunk{node, path, attempt, std::string(text)});
      };
    }
    KELNO_TRY(core::Json pseudonymized, runner_.pseudonymize_for_model(*c.input));
    prepared.messages = seam_messages(pseudonymized);
    prepared.max_tokens = static_cast<std::uint32_t>(env_.llm_max_tokens);
    job.llm = std::move(prepared);
  }
  for (const manifest::PinnedTool& pin : in_.manifest->pinned) {
    if (pin.node != c.key.node) continue;
    if (pin.executor_uri) {
      auto bytes = facade_.with_store([&](store::Kelno& s) { return store::get_blob(s, *pin.executor_uri); });
      if (!bytes) return std::unexpected(err_run(bytes.error()));
      executor::PreparedCode code;
      code.executor_uri = *pin.executor_uri;
      code.module.assign(bytes->begin(), bytes->end());
      code.runtime = pin.runtime;
      code.runtime_limits = pin.runtime_limits;
      code.capabilities = pin.capabilities;
      job.code = std::move(code);
    }
    break;
  }
  job.idempotency_key = run_core::idempotency_key(c.key, *c.input);
  if (c.key.kind == run_core::EffectKind::Tool) {
    auto rehydrated = rehydrate_from_model(runner_, *c.input, tokens_, settled_, in_.plan->nodes, executors_);
    if (!rehydrated) {
      // The refusal closes the effect like any failed call: journaled over
      // its intent, so that resume answers it from the journal and
      // verification and replay find the result they count on.
      const std::uint64_t bytes = rehydrated.error().size();
      EffectOutcome refused = EffectOutcome::Failure{run_core::FailCause::ExecutorError, rehydrated.error(), bytes};
      auto intent = intent_hashes_.find(c.key);
      if (intent == intent_hashes_.end())
        return std::unexpected(RunError::store_failure("refused tool dispatch without intent"));
      const std::int64_t at = now();
      KELNO_TRY_VOID(renew_chain());
      KELNO_TRY_VOID(store_call([&](store::Kelno& s) -> core::Result<core::Hash> {
        core::Tool result = journal::result_tool(runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor, refused,
                                                  state_.superstep, at, runner_.principal());
        return journal::write_result(s, intent->second, result);
      }));
      settled_.insert_or_assign(c.key, refused);
      dispatch_order_.push_back({c.key, c.executor, std::move(refused)});
      return {};
    }
    job.input = std::move(*rehydrated);
  } else {
    job.input = *c.input;
  }
  dispatch_order_.push_back({c.key, c.executor, std::nullopt});
  pool_->submit(std::move(job));
  ++in_flight_;
  return {};
}

RunResult<void> DriveLoop::wait_pool() {
  // Woken at a third of the lease's life at the latest, so that one long
  // effect never lets the lease lapse while this drive still holds the run.
  const auto wake = std::chrono::milliseconds(std::max<std::int64_t>(1, ttl_ms_ / 3));
  while (in_flight_ > 0) {
    auto done = pool_->recv_for(wake);
    if (!done) {
      if (done.error() == executor::RecvError::Closed)
        return std::unexpected(RunError::store_failure("executor pool died"));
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
    if (fold_keys_.contains(entry.key)) {
      if (const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value)) {
        std::string text;
        if (ok->value.is_object()) {
          auto t = ok->value.find("text");
          if (t != ok->value.end() && t->is_string()) text = t->get<std::string>();
        }
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        const auto last = text.find_last_not_of(" \t\r\n\f\v");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        if (!text.empty()) {
          KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
            return journal::write_fold_summary(s, runner_.ns(), run_id_, entry.key, in_.plan_hash, text, at, runner_.principal(),
                                               in_.manifest->harness_ns);
          }));
        }
      }
    }
    const SettledDetail d = settled_detail(entry.key.kind == run_core::EffectKind::Llm, outcome);
    emit(stream::EffectSettled{state_.superstep, entry.key.node, entry.key.task_path, entry.key.attempt,
                               entry.key.effect_seq, is_ok(outcome), d.input_tokens, d.output_tokens,
                               d.finish_reason, d.error_type});
    settled_.insert_or_assign(entry.key, outcome);
    events_.push_back(EventIn::EffectDone{entry.key, std::move(outcome)});
  }
  dispatch_order_.clear();
  completed_.clear();
  return {};
}

// ---- checkpoints and the end of a run ----

RunResult<void> DriveLoop::handle_checkpoint(const Command::Checkpoint& c) {
  const std::uint64_t at = std::max(c.record.clock_open_ms, c.record.clock_close_ms);
  KELNO_TRY_VOID(runner_.broker_cursors().journal(facade_, runner_.executor(), run_id_, at, runner_.principal(),
                                                  in_.manifest->harness_ns));
  // The checkpoint is written only under a live lease.
  KELNO_TRY_VOID(renew_chain());
  KELNO_TRY(core::Hash hash, store_call([&](store::Kelno& s) {
              const std::optional<core::Json> head = carry(s, *c.form.state);
              return checkpoints_.write(s, runner_.ns(), run_id_, c.form, c.record, static_cast<std::int64_t>(at),
                                        runner_.principal(), head ? &*head : nullptr);
            }));
  emit(stream::CheckpointWritten{c.record.superstep, hash.to_hex()});
  return renew_chain();
}

// Each checkpoint carries the journal's head before it, so that an
// inspection (a dashboard's first as much as its next) folds only the
// records after the newest checkpoint, whatever the run's length. The
// drive's head folds the records since its last checkpoint (its own and
// any another process journaled beside it) under the same store hold as
// the checkpoint's write. A head that cannot be folded is not carried: the
// head is derived from the journal, and failing to carry it does not fail
// the run.
std::optional<core::Json> DriveLoop::carry(store::Kelno& s, const core::Json& state) {
  if (!head_) return std::nullopt;
  if (!journal::fold_after(s, runner_.ns(), run_id_, *head_)) {
    head_.reset();
    return std::nullopt;
  }
  return journal::carried_head(*head_, state);
}

RunResult<RunSession> DriveLoop::finish(const run_core::RunOutcome& outcome) {
  core::Json state_json = run_core::scheduler_state_to_json(state_);
  run_core::DecisionRecord record;
  record.superstep = state_.superstep;
  record.clock_open_ms = state_.clock_ms;
  record.clock_close_ms = state_.clock_ms;
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
    const std::optional<core::Json> head = carry(s, state_json);
    return checkpoints_.write(s, runner_.ns(), run_id_, state_json, record, static_cast<std::int64_t>(state_.clock_ms),
                              runner_.principal(), head ? &*head : nullptr);
  }));
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
    return write_run_outcome(s, run_id_, in_.plan_hash, outcome, state_, runner_.principal());
  }));
  const std::uint64_t dropped = bus_ ? bus_->dropped() : 0;
  emit(stream::RunFinished{run_id_, run_core::run_outcome_text(outcome), dropped});
  release();
  return RunSession{RunSession::Finished{run_id_, outcome}};
}

RunResult<RunSession> DriveLoop::leave() {
  if (envelope_) {
    release();
    return RunSession{RunSession::Parked{run_id_, std::move(*envelope_)}};
  }
  if (pause_pending(pause_) && std::holds_alternative<run_core::Phase::Idle>(state_.phase.value)) {
    const std::int64_t at = now();
    const journal::PauseRequest request = *pause_.open;
    KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
      return journal::write_pause_applied(s, runner_.ns(), run_id_, request.request, state_.superstep, at,
                                         runner_.principal());
    }));
    emit(stream::RunPaused{run_id_, state_.superstep, request.paused_by, request.because});
    release();
    core::Json envelope{{"asks", core::Json::array()},
                        {"because", request.because},
                        {"checkpoint", last_checkpoint()},
                        {"kind", "paused"},
                        {"paused_at", static_cast<std::uint64_t>(at)},
                        {"paused_by", request.paused_by},
                        {"reason", "paused"},
                        {"requested_at", request.requested_at},
                        {"run_id", run_id_},
                        {"superstep", state_.superstep}};
    return RunSession{RunSession::Parked{run_id_, std::move(envelope)}};
  }
  if (!state_.pending_asks.empty()) {
    std::vector<run_core::Ask> asks;
    for (const auto& [id, pending] : state_.pending_asks) asks.push_back(pending.ask);
    release();
    core::Json envelope{{"asks", run_core::asks_to_json(asks)},
                        {"checkpoint", last_checkpoint()},
                        {"kind", "requires_action"},
                        {"run_id", run_id_}};
    return RunSession{RunSession::Parked{run_id_, std::move(envelope)}};
  }
  return std::unexpected(RunError::store_failure("driver made no progress with no work in flight"));
}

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

}  // namespace

RunResult<RunSession> drive(const Runner& runner, DriveInput input) {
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
