#pragma once
// The loop engine. Every operation runs against a substrate it is handed
// and keeps nothing of it; the engine itself holds only configuration: the
// host policy, the analyzer roster (built-ins first, a command analyzer
// after them), the optional model and grounding legs and the optional
// decision model. One engine serves one call and is dropped with it.
//
// Serialisation: every operation that reads the loop state and stores it
// again holds the substrate's state mutex from the read to the store. The
// public operations take it themselves; the `_held` forms expect the caller
// to hold it already, so one caller can chain several (the one-step approve
// and apply, a revert inside an apply).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_backend.hpp"
#include "loop/decide/decider.hpp"
#include "loop/engine/new_since.hpp"
#include "loop/engine/run_result.hpp"
#include "loop/engine/scope.hpp"
#include "loop/records/enums.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/policy.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

class Analyzer;
struct OutcomeInput;

// The options of one pass.
struct RunOptions {
  std::optional<std::uint64_t> min_new;
  std::optional<std::uint64_t> min_new_errors;
  std::optional<std::int64_t> if_stale_ms;
  std::vector<std::string> namespaces;  // empty: every namespace
  std::optional<std::string> actor;     // co-creator of command and model findings
  bool full_sweep = false;
};

enum class ReviewDecision : std::uint8_t { Approve, Reject };

// What one analysis pass returns; the caller stores the recommendations.
struct AnalysisOutput {
  std::vector<Recommendation> recommendations;
  std::vector<std::string> analyzers_run;
  std::vector<AnalyzerSkip> analyzers_skipped;
  std::optional<DeciderReport> decider;
  std::optional<LlmFunnel> funnel;
  std::uint64_t proposed = 0;
  std::uint64_t deduped = 0;
};

class Engine {
 public:
  // The default policy and no legs; the roster is the caller's (the
  // built-in one for every host surface).
  Engine();
  explicit Engine(std::vector<std::unique_ptr<Analyzer>> roster);
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  Policy policy;
  std::vector<std::unique_ptr<Analyzer>> analyzers;
  std::unique_ptr<const llm::LlmBackend> llm;
  std::unique_ptr<const llm::LlmBackend> ground_llm;
  std::unique_ptr<const Decider> decider;
  // The read view command analyzers get instead of the pass's substrate
  // (one that keeps the memory's texts from leaving in the clear); none
  // means the substrate itself. Borrowed for one pass.
  const SubstrateRead* command_view = nullptr;

  Engine with_policy(Policy replacement) &&;

  // One pass at the loop clock's `now_ms`: gates, measurement, drift,
  // analysis, storing, auto-apply and the new watermark, all under the
  // state mutex.
  LoopResult<RunResult> run(const Substrate& substrate, const RunOptions& options, std::int64_t now_ms) const;
  LoopResult<RunResult> run_held(const Substrate& substrate, const RunOptions& options, std::int64_t now_ms) const;

  // Runs the enabled analyzers and the model leg; stores nothing.
  LoopResult<AnalysisOutput> analysis_pass(const Substrate& substrate, const LoopPersisted& state,
                                           const std::vector<std::string>& namespaces,
                                           const NewSince& since, std::int64_t now_ms,
                                           const std::vector<OutcomeInput>& outcomes) const;
  // One line of reviewer guidance per recommendation from the model leg;
  // never fails.
  void enrich(std::vector<Recommendation>& recommendations) const;

  // Whether the host policy lets the pass apply this stored recommendation
  // itself; every error met counts as no.
  bool can_auto_apply(const SubstrateRead& substrate, const Recommendation& rec) const;
  // pending → applied as "policy:auto", in the pass's state (not stored).
  static LoopResult<void> auto_apply(const Substrate& substrate, LoopPersisted& state, const Recommendation& rec,
                                     std::int64_t now_ms);

  static LoopResult<void> review(const Substrate& substrate, std::string_view hash, ReviewDecision decision,
                                 std::string_view actor, std::span<const Scope> scopes, std::string_view because,
                                 std::int64_t now_ms);
  static LoopResult<void> review_held(const Substrate& substrate, std::string_view hash, ReviewDecision decision,
                                      std::string_view actor, std::span<const Scope> scopes,
                                      std::string_view because, std::int64_t now_ms);

  // The checks and records of a review of a pending recommendation, its
  // audit record written and `state` changed, but not stored.
  static LoopResult<void> record_review(const Substrate& substrate, LoopPersisted& state, std::string_view hash,
                                        ReviewDecision decision, std::string_view actor, std::string reason,
                                        std::int64_t now_ms, const std::optional<std::string>& struck);

  // Applying an approved recommendation. Its apply record is stored first,
  // marked running (the recommendation still approved), then the proposal
  // runs, then the audit record of the apply and the state that names it.
  // An apply that a crash cut short after its record is finished by the
  // same call again: the proposal runs again with the first run's start
  // time, and a line whose work is stored already is passed over. One that
  // failed otherwise takes back what its lines created and leaves the
  // recommendation approved, its record no longer running.
  static LoopResult<AppliedRecord> apply_inner(const Substrate& substrate, std::string_view hash,
                                               std::string_view actor, std::span<const Scope> scopes,
                                               std::string_view because, bool allow_destructive,
                                               const GatingEvidence* gating, std::int64_t now_ms);
  static LoopResult<AppliedRecord> apply_inner_held(const Substrate& substrate, std::string_view hash,
                                                    std::string_view actor, std::span<const Scope> scopes,
                                                    std::string_view because, bool allow_destructive,
                                                    const GatingEvidence* gating, std::int64_t now_ms);

  // Approves a pending recommendation and applies it in one call: the
  // approval and the running apply record are stored together, so a call
  // cut short after them finds its own apply running and finishes it. An
  // approved recommendation without a running apply is refused ("approved
  // -> approved"): someone else's approval is applied by apply_inner.
  static LoopResult<AppliedRecord> approve_and_apply_held(const Substrate& substrate, std::string_view hash,
                                                          std::string_view actor, std::span<const Scope> scopes,
                                                          std::string_view because, bool allow_destructive,
                                                          const GatingEvidence* gating, std::int64_t now_ms);

  static LoopResult<void> rollback(const Substrate& substrate, std::string_view hash, std::string_view actor,
                                   std::span<const Scope> scopes, std::string_view because, std::int64_t now_ms);
  static LoopResult<void> rollback_held(const Substrate& substrate, std::string_view hash, std::string_view actor,
                                        std::span<const Scope> scopes, std::string_view because,
                                        std::int64_t now_ms);

  // The stored recommendations with their status from the loop state
  // (pending when the state does not know them), those of `filter` only
  // when one is given; by severity descending, then creation time, dedup
  // key and address ascending. One unreadable recommendation fails the
  // whole listing. Reads only.
  static LoopResult<std::vector<Recommendation>> recommendations(const Substrate& substrate,
                                                                 std::optional<RecStatus> filter);
  // The same with the loop state the caller has already read.
  static LoopResult<std::vector<Recommendation>> recommendations(const SubstrateRead& substrate,
                                                                 const LoopPersisted& state,
                                                                 std::optional<RecStatus> filter);
};

}  // namespace kelno::loop
