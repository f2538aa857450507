/*
 * Runs prepared tool calls and model turns on detached worker threads and hands their outcomes
 * back through a queue. A submitted job waits in the job queue until a worker takes it, runs it
 * with no lock held, and puts the outcome under the job's key in the result queue, from which the
 * receiving calls take it. Outcomes arrive in the order jobs finish, not the order they were
 * submitted, so the key is what ties them together. What a tool or model client throws becomes a
 * failure outcome, so a job still gets its answer.
 */
#include "run/executor/pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/json/json_writer.hpp"

namespace kelno::run::executor {

// Owned jointly by the pool and its workers, since a detached worker may still be running a job
// after the pool is gone. The two mutexes are never held together, so there is no lock order to
// keep.
struct Pool::Shared {
  std::shared_ptr<const HostToolExecutor> executor;
  std::shared_ptr<const ToolCallLlm> llm;

  // The job queue. `closed` is set once, when the pool is dropped.
  std::mutex job_mutex;
  std::condition_variable job_ready;
  std::deque<DispatchJob> jobs;
  bool closed = false;

  // The result queue; `live` counts workers that may still deliver.
  std::mutex done_mutex;
  std::condition_variable done_ready;
  std::deque<DispatchDone> done;
  // Set under done_mutex when the pool closes; a worker that finishes later discards its outcome.
  bool receiver_gone = false;
  std::size_t live = 0;
};

namespace {

using run_core::EffectOutcome;
using run_core::FailCause;
using run_core::NodeExecutor;

constexpr std::string_view kRuntimeAnswered =
    "a runtime-answered effect (memory read or decision) reached the tool pool — the runtime answers "
    "it, never a tool";
constexpr std::string_view kNoLlm = "no ToolCallLlm configured (RUN-E006 should have caught this at load)";

// A failure is journaled with its detail, so it is that long in the journal;
// verification and replay count the same bytes back from the record.
EffectOutcome failure(FailCause cause, std::string detail) {
  // Read before the move below, which would leave the string's length unspecified.
  const std::uint64_t bytes = detail.size();
  return EffectOutcome::Failure{cause, std::move(detail), bytes};
}

std::uint64_t journal_size(const core::Json& value) { return core::write_sorted(value).size(); }

// The text of whatever was thrown, or `fallback` when it carries none.
std::string thrown_text(std::exception_ptr thrown, std::string_view fallback) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    const std::string_view what = e.what() == nullptr ? std::string_view{} : std::string_view(e.what());
    if (!what.empty()) return std::string(what);
  } catch (...) {
  }
  return std::string(fallback);
}

// Both views point into the job's executor, or at literals, so a target must not outlive the job.
struct ToolTarget {
  std::string_view name;
  std::string_view hash;
};

// Which name and hash the executor sees; none for effects the runtime answers.
std::optional<ToolTarget> tool_target(const NodeExecutor& executor) {
  return std::visit(
      [](const auto& e) -> std::optional<ToolTarget> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NodeExecutor::Host> || std::is_same_v<T, NodeExecutor::Client>)
          return ToolTarget{e.tool_name, e.tool_hash};
        else if constexpr (std::is_same_v<T, NodeExecutor::Abstract>)
          return ToolTarget{"mg:llm", ""};
        else if constexpr (std::is_same_v<T, NodeExecutor::Subgraph>)
          return ToolTarget{"mg:subgraph", e.tool_hash};
        else
          return std::nullopt;
      },
      executor.value);
}

EffectOutcome tool_call(const HostToolExecutor& executor, const DispatchJob& job) {
  const auto target = tool_target(job.executor);
  if (!target) return failure(FailCause::Unknown, std::string(kRuntimeAnswered));
  std::optional<ExecResult> result;
  try {
    // The presence of code alone picks the entry point; the name, hash, input and key are passed
    // the same way to both.
    result = job.code ? executor.execute_code(target->name, target->hash, *job.code, job.input, job.idempotency_key)
                      : executor.execute(target->name, target->hash, job.input, job.idempotency_key);
  } catch (...) {
    return failure(FailCause::ExecutorError,
                   "executor panicked: " + thrown_text(std::current_exception(), "executor panicked"));
  }
  if (auto* ok = std::get_if<ExecResult::Ok>(&result->value)) {
    // Measured while the value is still whole; the next line moves it out.
    const std::uint64_t bytes = journal_size(ok->value);
    return EffectOutcome::Success{std::move(ok->value), run_core::EffectUsage{bytes, 0, 0, 0}};
  }
  auto& failed = std::get<ExecResult::Failed>(result->value);
  return failure(failed.cause, std::move(failed.detail));
}

core::Json tool_call_json(const ToolCallOut& call) {
  core::Json out = core::Json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  // Raw argument text, when present, wins over the parsed arguments and is recorded as a JSON
  // string.
  out["arguments"] = call.raw_arguments ? core::Json(*call.raw_arguments) : call.arguments;
  return out;
}

core::Json reply_json(const ToolCallResponse& reply, bool priced) {
  core::Json out = core::Json::object();
  if (reply.provider_content) out["provider_content"] = *reply.provider_content;
  if (reply.served_model) out["served_model"] = *reply.served_model;
  if (reply.served_region) out["served_region"] = *reply.served_region;
  out["stop_reason"] = stop_reason_name(reply.stop_reason);
  // Unlike the optional keys above, "text" is always present, and null when the reply has none.
  out["text"] = reply.text ? core::Json(*reply.text) : core::Json(nullptr);
  core::Json calls = core::Json::array();
  for (const auto& call : reply.tool_calls) calls.push_back(tool_call_json(call));
  out["tool_calls"] = std::move(calls);
  if (priced) out["usd_priced"] = true;
  return out;
}

// Overflow is tested first, so an error marked both overflowing and retryable is reported as
// ContextOverflow.
FailCause cause_of(const ToolCallError& error) {
  if (error.context_overflow) return FailCause::ContextOverflow;
  if (error.retryable) return FailCause::ExecutorError;
  return FailCause::Unknown;
}

// Why a failed call failed, when its caller ended it: a cancel first, then
// the run's wall budget. Judged by the caller's own flag and clock, so that
// however the client words its error the run's records say the same.
std::optional<EffectOutcome> stopped_by_run(const PreparedLlm& prepared, const ToolCallError& error) {
  // Consulted only after the call has failed: a reply that arrives despite a cancel or a passed
  // deadline still counts as a success.
  if (prepared.canceled && prepared.canceled->load())
    return failure(FailCause::UserAborted, "the model call was ended by a cancel of the run");
  if (prepared.deadline && std::chrono::steady_clock::now() >= *prepared.deadline)
    return failure(FailCause::Timeout, "the run's wall budget ran out during the model call: " + error.message);
  return std::nullopt;
}

EffectOutcome run_model_turn(const ToolCallLlm* llm, const PreparedLlm& prepared) {
  if (llm == nullptr) return failure(FailCause::Unknown, std::string(kNoLlm));
  ToolCallRequest request;
  request.messages = prepared.messages;
  request.system = std::string(kNodeSystemPrompt);
  request.tools = prepared.tools;
  request.max_tokens = prepared.max_tokens;
  // The stop holds a bare pointer to the cancel flag; `prepared` keeps the flag alive for the
  // length of the call.
  request.stop = CallStop{prepared.deadline, prepared.canceled.get()};
  std::optional<ToolCallResult> result;
  try {
    result = prepared.on_delta ? llm->call_streaming(request, *prepared.on_delta) : llm->call(request);
  } catch (...) {
    return failure(FailCause::ExecutorError,
                   "llm panicked: " + thrown_text(std::current_exception(), "llm executor panicked"));
  }
  // The inner result is tested here, not the optional, which is filled whenever the try block
  // completes.
  if (!*result) {
    if (auto stopped = stopped_by_run(prepared, result->error())) return std::move(*stopped);
    return failure(cause_of(result->error()), std::move(result->error().message));
  }
  const ToolCallResponse& reply = **result;
  std::optional<std::uint64_t> price;
  // Pricing has its own guard: if it throws, the turn fails even though a reply was received.
  try {
    price = llm->price_usd_micros(reply);
  } catch (...) {
    return failure(FailCause::ExecutorError,
                   "llm panicked: " + thrown_text(std::current_exception(), "llm executor panicked"));
  }
  core::Json value = reply_json(reply, price.has_value());
  const std::uint64_t bytes = journal_size(value);
  // A missing price is counted as 0, and only the "usd_priced" key tells it from a real price of
  // 0. With 10 input and 5 output tokens and no price, the usage is {bytes, 10, 5, 0} and the key
  // is absent.
  return EffectOutcome::Success{
      std::move(value), run_core::EffectUsage{bytes, reply.input_tokens, reply.output_tokens, price.value_or(0)}};
}

void worker_loop(const std::shared_ptr<Pool::Shared>& shared) {
  for (;;) {
    std::optional<DispatchJob> job;
    {
      std::unique_lock lock(shared->job_mutex);
      shared->job_ready.wait(lock, [&] { return shared->closed || !shared->jobs.empty(); });
      // An empty queue after the wait means the pool is closed. If jobs are still queued at
      // closing, a worker may take one more and run it, then leaves at the receiver_gone check.
      if (shared->jobs.empty()) break;
      job.emplace(std::move(shared->jobs.front()));
      shared->jobs.pop_front();
    }
    std::optional<EffectOutcome> outcome;
    try {
      outcome.emplace(run_job(*shared->executor, shared->llm.get(), *job));
    } catch (...) {
      // Only the outcome's own construction can get here (out of memory);
      // the job still answers.
      outcome.emplace(failure(FailCause::ExecutorError, "executor panicked: executor panicked"));
    }
    std::lock_guard lock(shared->done_mutex);
    // Leaving the loop releases this lock before the same mutex is taken again below.
    if (shared->receiver_gone) break;
    shared->done.push_back(DispatchDone{std::move(job->key), std::move(job->executor), std::move(*outcome)});
    shared->done_ready.notify_one();
  }
  std::lock_guard lock(shared->done_mutex);
  --shared->live;
  // Wakes every receiver, because the last worker to leave makes live zero and a receiver waiting
  // on an empty queue must then return Closed.
  shared->done_ready.notify_all();
}

// Signals the workers and returns without waiting for them, so a running tool or model call
// continues after this. Setting `closed` under the mutex keeps a worker from missing the wake-up
// between its test and its wait.
void close_pool(Pool::Shared& shared) {
  {
    std::lock_guard lock(shared.job_mutex);
    shared.closed = true;
  }
  shared.job_ready.notify_all();
  std::lock_guard lock(shared.done_mutex);
  shared.receiver_gone = true;
}

}  // namespace

EffectOutcome run_job(const HostToolExecutor& executor, const ToolCallLlm* llm, const DispatchJob& job) {
  // A prepared model turn takes precedence: the host executor is not called even if the job also
  // carries code.
  if (job.llm) return run_model_turn(llm, *job.llm);
  return tool_call(executor, job);
}

core::Result<Pool> Pool::create(std::shared_ptr<const HostToolExecutor> executor,
                                std::shared_ptr<const ToolCallLlm> llm, std::size_t workers) {
  // Zero workers would leave jobs unrun and make receivers report Closed at once, so at least one
  // is started.
  const std::size_t count = workers == 0 ? 1 : workers;
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);
  shared->llm = std::move(llm);
  // Set before any thread starts, so a receiver cannot see zero while workers are still being
  // created.
  shared->live = count;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      std::thread(worker_loop, shared).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(shared->done_mutex);
        // With 4 workers wanted and the third failing (i = 2), 4 - 2 = 2 is taken off; the two
        // already running each take off their own when they leave.
        shared->live -= count - i;  // the threads never started
      }
      close_pool(*shared);
      return std::unexpected(core::KelnoError::internal("failed to spawn thread"));
    }
  }
  return Pool(std::move(shared), count);
}

Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    // The old workers hold their shared state themselves, so merely dropping the pointer would
    // leave them waiting for jobs forever.
    if (shared_) close_pool(*shared_);
    shared_ = std::move(other.shared_);
    worker_count_ = other.worker_count_;
  }
  return *this;
}

Pool::~Pool() {
  // A pool that was moved from has no shared state left and closes nothing.
  if (shared_) close_pool(*shared_);
}

void Pool::submit(DispatchJob job) {
  {
    std::lock_guard lock(shared_->job_mutex);
    if (shared_->closed) return;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->job_ready.notify_one();
}

std::expected<DispatchDone, RecvError> Pool::recv() {
  std::unique_lock lock(shared_->done_mutex);
  // Blocks for as long as workers live and nothing finishes, so call it only while a job is
  // outstanding. Queued outcomes are handed out before Closed is reported.
  shared_->done_ready.wait(lock, [&] { return !shared_->done.empty() || shared_->live == 0; });
  if (shared_->done.empty()) return std::unexpected(RecvError::Closed);
  DispatchDone next = std::move(shared_->done.front());
  shared_->done.pop_front();
  return next;
}

std::expected<DispatchDone, RecvError> Pool::recv_for(std::chrono::nanoseconds wait) {
  std::unique_lock lock(shared_->done_mutex);
  // The condition is tested once more when the time runs out, so an outcome that arrives just then
  // is returned rather than Timeout. A zero wait acts as a poll.
  if (!shared_->done_ready.wait_for(lock, wait, [&] { return !shared_->done.empty() || shared_->live == 0; }))
    return std::unexpected(RecvError::Timeout);
  if (shared_->done.empty()) return std::unexpected(RecvError::Closed);
  DispatchDone next = std::move(shared_->done.front());
  shared_->done.pop_front();
  return next;
}

}  // namespace kelno::run::executor
