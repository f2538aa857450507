#pragma once
// The dispatch worker pool of one drive of a run: a fixed set of worker
// threads taking jobs from one first-in-first-out queue, each job one tool
// call through the run's executor or one model turn through the run's
// tool-calling client. Every job taken yields exactly one result while the
// pool lives; results come back in completion order.
//
// Lifecycle:
//   running  -- ~Pool -->  draining: the queue is closed and results are no
//                          longer wanted. Each worker finishes the job it
//                          runs (a child process is not cut short; a model
//                          call ends at its own stop), may take one more
//                          queued job, finds that
//                          its result cannot be delivered and ends. Nothing
//                          waits for it; the executor and the client live in
//                          the shared state until the last worker lets go.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/grain/tool.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/model/tool_call_llm.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run::executor {

// One model turn of an abstract node.
struct PreparedLlm {
  std::vector<ChatMessage> messages;
  std::vector<core::Tool> tools;
  // Present only when someone watches the run's events: the turn is then
  // streamed and each text fragment handed over on the worker's thread.
  std::optional<TextSink> on_delta;
  std::uint32_t max_tokens = 0;
  // The end of the run's wall budget, when it has one: the call ends there
  // and fails as a timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Raised by the drive when a cancel reaches the run: the call ends within
  // about a second and fails as aborted.
  std::shared_ptr<const std::atomic<bool>> canceled;
};

struct DispatchJob {
  run_core::JournalKey key;
  std::string idempotency_key;
  std::optional<PreparedLlm> llm;    // a model turn
  std::optional<PreparedCode> code;  // a code-carrying tool
  run_core::NodeExecutor executor;
  core::Json input;
};

struct DispatchDone {
  run_core::JournalKey key;
  run_core::NodeExecutor executor;
  run_core::EffectOutcome outcome;
};

// The system prompt of every model turn.
inline constexpr std::string_view kNodeSystemPrompt =
    "You are executing one node of a governed workflow. Use the offered tools when needed; when "
    "done, answer with the node's final result (a JSON object when structured output is wanted).";

enum class RecvError : std::uint8_t {
  Timeout,  // nothing arrived in time
  Closed,   // every worker has ended: nothing will ever arrive
};

class Pool {
 public:
  // Starts max(1, workers) threads. Fails only when a thread cannot be
  // started; no partial pool is left running then.
  static core::Result<Pool> create(std::shared_ptr<const HostToolExecutor> executor,
                                   std::shared_ptr<const ToolCallLlm> llm, std::size_t workers);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes both queues and lets the workers go without waiting for them.
  ~Pool();

  // Queues the job and returns at once. A job submitted after every worker
  // has ended is dropped without a report.
  void submit(DispatchJob job);

  // The next result in completion order; Closed once every worker has
  // ended and every delivered result has been read.
  std::expected<DispatchDone, RecvError> recv();
  std::expected<DispatchDone, RecvError> recv_for(std::chrono::nanoseconds wait);

  std::size_t worker_count() const { return worker_count_; }

  struct Shared;

 private:
  explicit Pool(std::shared_ptr<Shared> shared, std::size_t workers)
      : shared_(std::move(shared)), worker_count_(workers) {}

  std::shared_ptr<Shared> shared_;
  std::size_t worker_count_ = 0;
};

// What one job gives, on the calling thread: the worker's body, exposed so
// that the routing and the conversion of every way a job ends are testable
// without threads.
run_core::EffectOutcome run_job(const HostToolExecutor& executor, const ToolCallLlm* llm,
                                const DispatchJob& job);

}  // namespace kelno::run::executor
