#pragma once
// The run driver of one memory. It holds no run state of its own: every verb
// reads what it needs through the facade and writes its results there, so
// one runner serves any number of runs, one after another or from several
// threads at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/authz/verb.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "run/lease/run_lease.hpp"
#include "run/runner/broker_cursors.hpp"
#include "run/runner/reports.hpp"
#include "run/shadow/report.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/ask.hpp"
#include "run_core/outcome.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}
namespace kelno::core::decide {
class DecisionBackend;
}
namespace kelno::run {
class Clock;
class ToolCallLlm;
}
namespace kelno::run::executor {
class HostToolExecutor;
}
namespace kelno::run::stream {
class RunObserver;
}

namespace kelno::run::runner {

class InspectCache;

template <class T>
using RunResult = run_core::RunResult<T>;

enum class CrashPoint : std::uint8_t { AfterIntent, BeforeResult, Off };

struct RunOptions {
  manifest::BudgetsSpec budgets;
  std::optional<std::int64_t> ask_ttl_sec;
  std::optional<std::uint64_t> llm_tool_result_chars;
  std::optional<std::uint64_t> llm_context_tokens;
  std::optional<std::int64_t> lease_ttl_ms;
  std::optional<std::string> initiator;
  std::optional<std::string> harness_ns;
  std::optional<std::string> node_id;
  std::optional<std::uint32_t> llm_max_tokens;
  std::optional<std::uint32_t> max_effects_per_attempt;
  lease::SlotCaps slot_caps;
  CrashPoint crash_point = CrashPoint::Off;
  std::uint32_t crash_at = 0;
  std::uint64_t pool_workers = 1;
  bool fail_on_dangling = false;
  bool allow_confirmation_asks = false;
  bool harness_in_run_ns = false;
  // Set by a subgraph node for the child it starts, whose link then names
  // it; only such a start may take an id of a child's form.
  std::optional<manifest::ParentLink> child_of;
};

// A leg's result: the run reached a terminal outcome, or stopped where it
// can be resumed (asks pending, or paused) with its envelope.
struct RunSession {
  struct Finished {
    std::string run_id;
    run_core::RunOutcome outcome;
  };
  struct Parked {
    std::string run_id;
    core::Json envelope;
  };
  std::variant<Finished, Parked> value;
};

// {"finished": "<outcome text>", "run_id": …} or {"parked": {…}, "run_id": …},
// keys in byte order.
std::string run_session_json(const RunSession& session);

// The answer of a pause: the standing request, new or already there.
struct PauseReceipt {
  std::string run_id;
  std::string status;  // "requested" or "paused"
  bool already = false;
  std::string request;
  std::string paused_by;
  std::string because;
  std::int64_t requested_at = 0;
};
// Compact, keys in the order above.
std::string pause_receipt_json(const PauseReceipt& receipt);

// The answer of an input: queued either way; `started` when a run of the id
// exists, else the input waits for the first drive of a run started under it.
struct InputReceipt {
  bool started = false;
};

// The answer of a cancel. The marker is recorded whatever the status says;
// the status says what became of the run by the time the verb returned:
//   "drained"   no driver was moving it, and it was driven here to its
//               terminal records (`outcome` their label, "canceled");
//   "finished"  it had already finished; `outcome` stands, the marker
//               changes nothing;
//   "pending"   it is not ended yet: a live driver ends it at its next
//               iteration, and a run whose lease a stopped driver still
//               holds ends at the first resume (or cancel) once the lease
//               expires. `detail` says why the drain did not happen here.
struct CancelReceipt {
  std::string run_id;
  std::string status;
  std::optional<std::string> outcome;
  std::optional<std::string> detail;
};
// {"canceled": run id, "status", "outcome"?, "detail"?}, keys in byte order.
std::string cancel_receipt_json(const CancelReceipt& receipt);

// RUN-E020 for a host's new run id of a subgraph child's form.
RunResult<void> refuse_child_form(std::string_view run_id);

class Runner {
 public:
  Runner(std::string ns, std::string principal, std::shared_ptr<cal::KelnoFacade> facade,
         std::shared_ptr<const Clock> clock, std::shared_ptr<const executor::HostToolExecutor> executor,
         std::shared_ptr<const ToolCallLlm> llm, std::shared_ptr<stream::RunObserver> observer);
  ~Runner();
  Runner(Runner&&) noexcept;
  Runner& operator=(Runner&&) noexcept;

  // Wraps the executor in one that answers decision nodes with `backend`.
  static Runner with_decider(Runner runner, std::shared_ptr<const core::decide::DecisionBackend> backend);

  std::optional<manifest::DeciderPin> decider_pin() const;
  std::optional<manifest::LlmPin> llm_pin() const;

  RunResult<void> check_run_verb(core::Verb verb) const;
  RunResult<void> check_read_grants(const std::vector<manifest::PinnedTool>& pinned) const;
  // What start settles about a resolved manifest before anything is written.
  RunResult<void> check_host_can_run(const manifest::RunManifest& m, const RunOptions& options) const;
  RunResult<run_core::PlanGraph> load_plan(const core::Hash& plan) const;
  RunResult<manifest::RunManifest> load_manifest(std::string_view run_id) const;
  // RUN-E012 when the run's machinery link names another namespace than
  // this runner's, or none.
  RunResult<manifest::RunManifest> load_own_manifest(std::string_view run_id) const;
  // RUN-E012 when `run_ns`, the namespace a run's link names, is not this
  // runner's, or is empty (a link naming none is refused).
  RunResult<void> check_run_namespace(std::string_view run_id, const std::string& run_ns) const;

  // (by, reason) of the cancel marker of the run of namespace `ns` or of
  // any run it is a subgraph child of, by the parents' own journals (see
  // cancel_chain.hpp). Never fails; writes nothing.
  static std::optional<std::pair<std::string, std::string>> cancel_marker(const cal::KelnoFacade& facade,
                                                                          std::string_view ns,
                                                                          std::string_view run_id);

  RunResult<RunSession> start(const core::Hash& plan, std::string run_id, core::Json input,
                              const RunOptions& options) const;
  RunResult<RunSession> resume_run(std::string_view run_id, const RunOptions& options, bool check_pins) const;

  // Steering from outside the driver: each appends to the run's journal.
  RunResult<PauseReceipt> pause(std::string_view run_id, std::string_view by, std::string_view because) const;
  // RUN-E012 for a run of another namespace; a store failure reading the
  // run's manifest is passed on, nothing queued.
  RunResult<InputReceipt> input(std::string_view run_id, std::string_view message, std::string_view by) const;
  // Records the marker; a run no driver is moving is drained before it
  // returns. The receipt says which.
  RunResult<CancelReceipt> cancel(std::string_view run_id, std::string_view by, std::string_view because) const;
  RunResult<void> respond(std::string_view run_id, std::string_view tool_call_id, core::Json answer, bool is_error,
                          std::string_view responder) const;

  // The asks a child run still waits on.
  RunResult<std::vector<run_core::Ask>> child_asks(std::string_view child_run_id) const;

  // The anonymization boundary towards models and decision backends.
  RunResult<bool> anon_boundary_active() const;
  RunResult<core::Json> pseudonymize_for_model(const core::Json& value) const;

  // Read-only verbs: each checks `read` on the runner's namespace, takes no
  // lease or slot and writes nothing.
  RunResult<VerifyReport> verify(std::string_view run_id) const;
  // The same, with the number of effects whose results the journal held.
  RunResult<std::pair<VerifyReport, std::uint64_t>> verify_counting_results(std::string_view run_id) const;
  RunResult<InspectReport> inspect(std::string_view run_id) const;
  // Keeps what an inspection of the run derives from its manifest, when
  // this runner shares an inspection cache. Never fails.
  void keep_inspection(std::string_view run_id) const;
  // Newest first, each id once.
  RunResult<std::vector<std::string>> recent_runs(std::uint64_t limit) const;
  // The run named, else the newest run of `plan`, else the newest run.
  RunResult<OversightReport> oversight_report(const std::optional<std::string>& run_id,
                                              const std::optional<core::Hash>& plan) const;
  // Never fails: a run that cannot be verified is an entry with one failed step.
  ShadowReport shadow_eval(const std::vector<std::string>& run_ids) const;
  RunResult<shadow::ShadowPlanReport> shadow_plan_with(const std::vector<std::string>& run_ids,
                                                       const shadow::ShadowCandidate& candidate,
                                                       bool reexecute) const;

  // A new run continuing the base run from one of its closed checkpoints,
  // under `plan` when given; not driven. Result: the seed checkpoint.
  RunResult<core::Hash> fork(std::string_view base_run_id, std::optional<std::uint64_t> at_superstep,
                             std::string_view new_run_id, const std::optional<core::Hash>& plan,
                             const RunOptions& options) const;

  const std::string& ns() const { return ns_; }
  const std::string& principal() const { return principal_; }
  const std::shared_ptr<cal::KelnoFacade>& facade() const { return facade_; }
  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& clock_ptr() const { return clock_; }
  const executor::HostToolExecutor& executor() const { return *executor_; }
  const std::shared_ptr<const executor::HostToolExecutor>& executor_ptr() const { return executor_; }
  const std::shared_ptr<const ToolCallLlm>& llm() const { return llm_; }
  const std::shared_ptr<stream::RunObserver>& observer() const { return observer_; }
  BrokerCursors& broker_cursors() const { return *broker_cursors_; }
  const std::shared_ptr<BrokerCursors>& broker_cursors_ptr() const { return broker_cursors_; }

  // Shared by the runners of one handle, so that its inspections keep what
  // they derived from a run's manifest; without one each derives it anew.
  void share_inspect_cache(std::shared_ptr<InspectCache> cache) { inspect_cache_ = std::move(cache); }

  // A test's fault point: called on the verb's own thread with the step it
  // has reached ("resume: journal read", "respond: journal read",
  // "respond: writing", a drive's "drive: checkpoint" and "drive: end"
  // before it writes them), so that a test can put another verb in between.
  // The module never sets one.
  using StepHook = std::function<void(std::string_view step)>;
  void set_step_hook(StepHook hook) { step_hook_ = std::make_shared<const StepHook>(std::move(hook)); }
  void reached(std::string_view step) const {
    if (step_hook_) (*step_hook_)(step);
  }

 private:
  friend class Drive;

  // The cancel's drain of a run no driver is moving, and what became of it.
  RunResult<CancelReceipt> drain_canceled(std::string_view run_id) const;
  // The journal-tainted refusal of a run whose outcome record is stored though its
  // newest checkpoint is not terminal (see journal/recorded_outcome.hpp).
  RunResult<void> refuse_finished_on_record(std::string_view run_id) const;

  std::string ns_;
  std::string principal_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const executor::HostToolExecutor> executor_;
  std::shared_ptr<const ToolCallLlm> llm_;
  std::shared_ptr<stream::RunObserver> observer_;
  // Made by the constructor, out of line with the control block it compiles.
  std::shared_ptr<BrokerCursors> broker_cursors_;
  std::shared_ptr<InspectCache> inspect_cache_;
  std::shared_ptr<const StepHook> step_hook_;
};

}  // namespace kelno::run::runner
