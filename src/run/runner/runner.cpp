/*
 * Holds the runner's construction and the checks and loads its verbs share. The checks return
 * nothing or a RunError, so a verb can stop at the first refusal before it goes on to act. Rights
 * come from the facade and are measured against the runner's own namespace or the one a tool
 * declares; plans and manifests are read inside with_store, and store errors are turned into run
 * errors on the way out.
 */
#include "run/runner/runner.hpp"

#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/decide/decision_backend.hpp"
#include "core/grain/workflow.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/deciding_executor.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/model/tool_call_llm.hpp"
#include "run/stream/run_event.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {

using run_core::RunError;

// The inspection cache and the step hook start out null and stay so until their setters are
// called; the broker cursors exist from the start, which lets broker_cursors() dereference them
// unconditionally.
Runner::Runner(std::string ns, std::string principal, std::shared_ptr<cal::KelnoFacade> facade,
               std::shared_ptr<const Clock> clock, std::shared_ptr<const executor::HostToolExecutor> executor,
               std::shared_ptr<const ToolCallLlm> llm, std::shared_ptr<stream::RunObserver> observer)
    : ns_(std::move(ns)),
      principal_(std::move(principal)),
      facade_(std::move(facade)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      llm_(std::move(llm)),
      observer_(std::move(observer)),
      broker_cursors_(std::make_shared<BrokerCursors>()) {}

Runner::~Runner() = default;
Runner::Runner(Runner&&) noexcept = default;
Runner& Runner::operator=(Runner&&) noexcept = default;

// A Runner can only be moved, so the caller gives its runner up and goes on with the one returned.
// Only the executor changes; calling this twice wraps the first wrapper in a second.
Runner Runner::with_decider(Runner runner, std::shared_ptr<const core::decide::DecisionBackend> backend) {
  runner.executor_ = std::make_shared<executor::DecidingExecutor>(std::move(runner.executor_), std::move(backend));
  return runner;
}

// Empty when the executor has no decider. start passes the result to with_decider_pin before it
// claims slots or writes anything.
std::optional<manifest::DeciderPin> Runner::decider_pin() const {
  auto backend = executor_->decider();
  if (!backend) return std::nullopt;
  return manifest::DeciderPin{backend->describe(), backend->calibrated()};
}

std::optional<manifest::LlmPin> Runner::llm_pin() const {
  if (!llm_) return std::nullopt;
  manifest::LlmPin pin;
  pin.provider = llm_->provider();
  pin.model = llm_->model();
  pin.region = llm_->region();
  pin.tag = llm_->tag();
  pin.profile = llm_->request_profile_digest();
  return pin;
}

RunResult<void> Runner::check_run_verb(core::Verb verb) const {
  auto checked = facade_->authz().check(verb, ns_);
  if (!checked) return std::unexpected(RunError::not_authorized(checked.error().to_string()));
  return {};
}

// The rights are fetched once, so the whole list is judged against the same set, and the first
// refusal ends the loop. With Read granted on "a" only, tools reading "a" and then "b" fail with
// an error naming the second tool's node.
RunResult<void> Runner::check_read_grants(const std::vector<manifest::PinnedTool>& pinned) const {
  const core::AuthzSet rights = facade_->authz();
  for (const manifest::PinnedTool& tool : pinned) {
    // A tool that declares no read, or a read without a text "ns", names no namespace to check and
    // does not stop the run here.
    if (!tool.read || !tool.read->is_object()) continue;
    auto ns = tool.read->find("ns");
    if (ns == tool.read->end() || !ns->is_string()) continue;
    const std::string read_ns = ns->get<std::string>();
    auto checked = rights.check(core::Verb::Read, read_ns);
    if (!checked) {
      return std::unexpected(RunError::not_authorized("node '" + tool.node + "' declares a read of '" + read_ns +
                                                      "': " + checked.error().to_string()));
    }
  }
  return {};
}

// The error tells the stages apart: a grain that can't be read is an unresolved reference, one
// that is not a workflow is an invalid workflow, and a failure to build the graph is passed on as
// it is.
RunResult<run_core::PlanGraph> Runner::load_plan(const core::Hash& plan) const {
  auto grain = facade_->with_store([&](store::Kelno& s) { return store::get(s, plan); });
  if (!grain) return std::unexpected(RunError::unresolved_reference("workflow: " + grain.error().to_string()));
  auto workflow = core::to_workflow(*grain);
  if (!workflow) return std::unexpected(RunError::invalid_workflow(workflow.error().to_string()));
  return run_core::PlanGraph::build(*workflow);
}

// Compares no namespace itself; load_own_manifest does. start calls this to learn whether an id is
// free and hands the error to no_such_run, so the missing-run error must stay recognisable after
// err_run.
RunResult<manifest::RunManifest> Runner::load_manifest(std::string_view run_id) const {
  auto loaded = facade_->with_store([&](store::Kelno& s) { return manifest::load(s, run_id); });
  if (!loaded) return std::unexpected(err_run(loaded.error()));
  return std::move(*loaded);
}

std::optional<std::pair<std::string, std::string>> Runner::cancel_marker(const cal::KelnoFacade& facade,
                                                                         std::string_view ns,
                                                                         std::string_view run_id) {
  return marker_along(facade, cancel_chain(facade, ns, run_id));
}

}  // namespace kelno::run::runner

namespace kelno::run::runner {

RunResult<manifest::RunManifest> Runner::load_own_manifest(std::string_view run_id) const {
  // The namespace checked is the one the manifest's own machinery link
  // names, read with it under one hold.
  auto loaded = facade_->with_store([&](store::Kelno& s) { return manifest::load_run(s, run_id); });
  // Two layers of failure: the outer one is a store error and needs err_run, the inner one is
  // already a RunError. The outer must be tested first, since the inner is reached through it.
  if (!loaded) return std::unexpected(err_run(loaded.error()));
  if (!*loaded) return std::unexpected(loaded->error());
  KELNO_TRY_VOID(check_run_namespace(run_id, (*loaded)->run_ns));
  return std::move((*loaded)->manifest);
}

RunResult<void> Runner::check_run_namespace(std::string_view run_id, const std::string& run_ns) const {
  return manifest::check_run_owner(run_id, run_ns, ns_);
}

}  // namespace kelno::run::runner
