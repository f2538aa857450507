#pragma once
// The run error vocabulary, RUN-E001 to RUN-E031: every failure of the run
// machinery is one of these values. Its only rendering is the display text,
// "RUN-Ennn: " and the filled template; callers that wrap a run error use
// that text unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_core/budget_axis.hpp"

namespace kelno::run_core {

// Declaration order is code order: the n-th kind (from 0) is RUN-E(n+1).
enum class RunErrorKind : std::uint8_t {
  Stalled,
  UnboundedCycle,
  Unreachable,
  UnresolvedReference,
  InvalidCondition,
  AbstractWithoutLlm,
  BudgetExhausted,
  DanglingIntent,
  ReplayDivergence,
  ManifestMismatch,
  NoPendingAsk,
  NotAuthorized,
  Canceled,
  ReducerLawViolation,
  CheckpointTooLarge,
  JournalTainted,
  DestructionRefused,
  CodeExecutionRefused,
  InvalidWorkflow,
  StoreFailure,
  LeaseLost,
  EgressRefused,
  UnreplayableAnonymization,
  ContextOverflow,
  PinnedConfigChanged,
  SchedulerEpochMismatch,
  ConcurrencyCapReached,
  InvalidTransferCeiling,
  NotPausable,
  NoDecisionBackend,
  SavedQueryUnservable,
};

class RunError {
 public:
  static RunError stalled(std::string node);
  static RunError unbounded_cycle(const std::vector<std::string>& nodes);
  static RunError unreachable(const std::vector<std::string>& nodes);
  static RunError unresolved_reference(std::string detail);
  static RunError invalid_condition(std::string edge_label, std::string detail);
  static RunError abstract_without_llm(std::string node);
  static RunError budget_exhausted(BudgetAxis axis);
  static RunError dangling_intent(std::string intent);
  static RunError replay_divergence(std::string detail);
  static RunError manifest_mismatch(std::string detail);
  static RunError no_pending_ask(std::string tool_call_id);
  static RunError not_authorized(std::string detail);
  static RunError canceled(std::string by, std::string reason);
  static RunError reducer_law_violation(std::string key);
  static RunError checkpoint_too_large(std::uint64_t size, std::uint64_t cap);
  static RunError journal_tainted(std::string detail);
  static RunError destruction_refused(std::string detail);
  static RunError code_execution_refused(std::string condition);
  static RunError invalid_workflow(std::string detail);
  static RunError store_failure(std::string detail);
  static RunError lease_lost(std::string run_id);
  // The same code, at acquisition: another holder's lease is still live.
  static RunError lease_held(std::string run_id, std::string holder, std::int64_t until_ms, std::int64_t now_ms);
  // Another drive of this process holds the run: nothing was taken over.
  static RunError lease_driven_here(std::string run_id);
  static RunError egress_refused(std::string target);
  static RunError unreplayable_anonymization(std::string ns, std::string scope);
  static RunError context_overflow(std::string node, std::uint64_t prompt_tokens,
                                   std::optional<std::uint64_t> ceiling);
  static RunError pinned_config_changed(std::string pinned, std::string current);
  static RunError scheduler_epoch_mismatch(std::string engine, std::uint32_t run_epoch, std::uint32_t build_epoch);
  static RunError concurrency_cap_reached(std::uint32_t running, std::string scope);
  static RunError invalid_transfer_ceiling(std::string node, std::string detail);
  static RunError not_pausable(std::string run_id, std::string reason);
  static RunError no_decision_backend(std::string node);
  static RunError saved_query_unservable(std::string read, std::string query, std::string reason);

  RunErrorKind kind() const { return kind_; }
  // "RUN-E001" … "RUN-E031".
  std::string code() const;
  // The carried values as the message shows them, in message order.
  const std::vector<std::string>& args() const { return args_; }
  // The code, ": " and the filled template.
  std::string to_string() const;

  friend bool operator==(const RunError&, const RunError&) = default;

 private:
  RunError(RunErrorKind kind, std::vector<std::string> args) : kind_(kind), args_(std::move(args)) {}

  RunErrorKind kind_;
  std::vector<std::string> args_;
};

template <class T>
using RunResult = std::expected<T, RunError>;

}  // namespace kelno::run_core
