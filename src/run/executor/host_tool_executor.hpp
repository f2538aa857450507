#pragma once
// The one way a run, a verification or a trigger executes a bound tool on
// the host. Implementations are shared by every dispatch worker and called
// from several threads at once, so they keep no state that changes after
// construction (the broker behind them locks its own).
//
// A tool's failure is a value (ExecResult::Failed), never a thrown error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"
#include "run/broker/records.hpp"
#include "run_core/fail_cause.hpp"

namespace kelno::cal {
class KelnoFacade;
}
namespace kelno::core::decide {
class DecisionBackend;
}

namespace kelno::run::executor {

struct ExecResult {
  struct Ok {
    core::Json value;
    // The output exactly as the tool printed it, kept only when the caller
    // asked its executor to (a reader that must see what parsing into
    // `value` drops, such as a key given twice); none otherwise.
    std::optional<std::string> text{};
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Failed {
    run_core::FailCause cause = run_core::FailCause::ExecutorError;
    std::string detail;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Ok, Failed>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, ExecResult> && std::is_constructible_v<Variant, V>)
  ExecResult(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<Ok>(value); }

  Variant value;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// One code-carrying tool call as its caller prepared it.
struct PreparedCode {
  // Members default to empty, so designated initializers may name only some.
  std::string executor_uri{};          // the module's address as the definition gives it
  std::vector<std::uint8_t> module{};  // written to the cache as given, not hashed again
  // Absent for a native module; "wasm32-kelno" or "wasm32-kelno-io" for a
  // sandboxed one ("native" given explicitly counts as absent).
  std::optional<std::string> runtime{};
  std::optional<core::Json> runtime_limits{};
  std::optional<core::Json> capabilities{};
};

class HostToolExecutor {
 public:
  HostToolExecutor() = default;
  HostToolExecutor(const HostToolExecutor&) = delete;
  HostToolExecutor& operator=(const HostToolExecutor&) = delete;
  // The defaults below are out of line (host_tool_executor.cpp): they copy
  // the record lists, which every includer would otherwise compile.
  virtual ~HostToolExecutor();

  // A host tool that carries no code of its own (a command).
  virtual ExecResult execute(std::string_view tool_name, std::string_view tool_hash, const core::Json& input,
                             std::string_view idempotency_key) const = 0;
  // Whether this host pinned the module at the executor address. The tool
  // hash is passed for implementations that want it.
  virtual bool code_allowed(std::string_view tool_hash, std::string_view executor_uri) const = 0;
  // Copies of what the executor's broker recorded so far; empty without one.
  virtual std::vector<broker::EgressRefusal> refusals() const = 0;
  virtual std::vector<broker::EgressCall> calls() const = 0;
  virtual std::vector<broker::BlobRead> blob_reads() const = 0;
  virtual std::vector<broker::EgressAttempt> attempts() const;
  // The records from position `from` on, and each list's length: what the
  // run driver's cursors have not journaled yet. An executor with a broker
  // hands back only the tail; these copy the whole list first.
  virtual broker::RecordTail<broker::EgressRefusal> refusals_from(std::size_t from) const;
  virtual broker::RecordTail<broker::EgressCall> calls_from(std::size_t from) const;
  virtual broker::RecordTail<broker::BlobRead> blob_reads_from(std::size_t from) const;
  virtual broker::RecordTail<broker::EgressAttempt> attempts_from(std::size_t from) const;
  // Where the broker makes each new record durable before its exchange goes
  // on; returns the keeper replaced. Nothing without a broker.
  virtual std::shared_ptr<const broker::RecordKeeper> bind_record_keeper(
      std::shared_ptr<const broker::RecordKeeper> keeper) const;
  // On whose behalf the run acts; nothing without a broker.
  virtual void bind_run_principal(std::string_view principal) const = 0;
  // The store the broker serves blob reads from; released without a broker.
  virtual void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const = 0;
  // A code-carrying tool (a module) with the given input.
  virtual ExecResult execute_code(std::string_view tool_name, std::string_view tool_hash, const PreparedCode& code,
                                  const core::Json& input, std::string_view idempotency_key) const = 0;
  // Whether this host can dispatch modules of that runtime.
  virtual bool runtime_supported(std::string_view runtime) const = 0;
  // The backend decision nodes are answered with, or none.
  virtual std::shared_ptr<const core::decide::DecisionBackend> decider() const = 0;
};

// The address without its leading "cas://sha256:" when it has exactly that
// prefix (lower case); otherwise unchanged. Messages about modules the host
// has not pinned print the bare hash this way.
std::string_view strip_cas(std::string_view executor_uri);

}  // namespace kelno::run::executor
