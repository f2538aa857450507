// Starting a run: every question that could make the run unsafe or
// impossible here is settled before anything of it is written; only then are
// its input and manifest stored and the run driven.
#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_common.hpp"
#include "core/json/debug_quote.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/resume_view.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/model/tool_call_llm.hpp"
#include "run/runner/drive.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/runner.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/kelno.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::run::runner {

namespace {

using run_core::RunError;

RunError taken(std::string_view run_id) {
  return RunError::journal_tainted("run '" + std::string(run_id) + "' already exists — resume it or fork");
}

}  // namespace

// A plan's subgraph node derives its child's id from the parent's id, the
// node and the attempt, so anyone can compute it before the parent gets
// there: a host run under it, in any namespace, would stand in the child's
// place. Ids of runs stored before this check stay valid.
RunResult<void> refuse_child_form(std::string_view run_id) {
  if (!has_subgraph_id_form(run_id)) return {};
  return std::unexpected(err_run(core::KelnoError::validation(
      "run id " + core::quote_debug(run_id) +
      " has the form of a subgraph child's id (an id, \"~\" and 16 lowercase hex digits), which only a plan's "
      "subgraph node gives the child it starts: choose another id")));
}

// Whether this host may run what the manifest pins: confirmation asks it
// allowed, executors it pinned, runtimes it can dispatch, a USD budget its
// model can price, a model boundary its anonymization can replay, and the
// reads the tools declare.
RunResult<void> Runner::check_host_can_run(const manifest::RunManifest& m, const RunOptions& options) const {
  if (!options.allow_confirmation_asks) {
    for (const manifest::PinnedTool& tool : m.pinned) {
      if (tool.ask_kind == "confirmation") {
        return std::unexpected(RunError::code_execution_refused(
            "node '" + tool.node +
            "' binds a tool declaring ask_kind=\"confirmation\", which lets the run's own initiator settle it — "
            "this host has not allowed that, and no keyword or variable of this module allows it: bind the node to "
            "a tool without confirmation asks"));
      }
    }
  }
  for (const manifest::PinnedTool& tool : m.pinned) {
    if (!tool.executor_uri) continue;
    if (!executor_->code_allowed(tool.tool_hash, *tool.executor_uri)) {
      return std::unexpected(RunError::code_execution_refused(
          "node '" + tool.node + "' names executor " + *tool.executor_uri +
          ", which this host has not pinned — pin it: allow_executor=" +
          std::string(executor::strip_cas(*tool.executor_uri)) +
          " (a keyword of run_start, run_resume and trigger_run)"));
    }
    if (tool.runtime && !executor_->runtime_supported(*tool.runtime)) {
      return std::unexpected(RunError::code_execution_refused(
          "node '" + tool.node + "' declares runtime " + core::quote_debug(*tool.runtime) +
          ", which this host cannot dispatch — configure the sandbox: sandbox_cmd= (a keyword of run_start, run_resume and "
          "trigger_run)"));
    }
  }

  bool abstract = false;
  for (const manifest::PinnedTool& tool : m.pinned) abstract = abstract || tool.executor == "abstract";
  // A USD budget can only bind when the model prices its replies.
  if (abstract && m.budgets.max_usd_micros && llm_ && !llm_->prices_replies()) {
    return std::unexpected(RunError::invalid_workflow(
        "max_usd_micros cannot bind: model " + manifest::llm_describe(*m.llm) +
        " prices none of its replies — bound the run with max_tokens instead"));
  }
  if (abstract) {
    KELNO_TRY(bool active, anon_boundary_active());
    if (active) {
      auto policies = facade_->with_store([&](store::Kelno& s) { return store::anon_policies(s); });
      if (!policies) return std::unexpected(err_run(policies.error()));
      for (const auto& [policy_ns, policy] : *policies) {
        if (policy_ns == ns_ && policy.scope != "memory") {
          return std::unexpected(RunError::unreplayable_anonymization(ns_, policy.scope));
        }
      }
    }
  }
  return check_read_grants(m.pinned);
}

RunResult<RunSession> Runner::start(const core::Hash& plan_hash, std::string run_id, core::Json input,
                                    const RunOptions& options) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunExecute));
  if (auto valid = core::validate_run_id(run_id); !valid) return std::unexpected(err_run(valid.error()));
  if (!options.child_of) KELNO_TRY_VOID(refuse_child_form(run_id));
  // Only a missing link means the id is free; any other failure to read an
  // existing run must not let a second start overwrite it.
  if (auto existing = load_manifest(run_id); existing) {
    return std::unexpected(taken(run_id));
  } else if (!manifest::no_such_run(existing.error())) {
    return std::unexpected(existing.error());
  }
  KELNO_TRY(run_core::PlanGraph plan, load_plan(plan_hash));
  const std::optional<std::uint64_t> window = llm_ ? llm_->context_window() : std::nullopt;

  auto resolved = facade_->with_store([&](store::Kelno& s) {
    manifest::ResolveArgs args{ns_,       run_id,      plan_hash, &plan, principal_, options.budgets,
                               options.ask_ttl_sec, input, llm_ != nullptr};
    return manifest::resolve(s, std::move(args));
  });
  if (!resolved) return std::unexpected(err_run(resolved.error()));
  if (!*resolved) return std::unexpected(resolved->error());
  manifest::RunManifest m = std::move(**resolved);
  m.llm_context_tokens = options.llm_context_tokens;
  if (!options.llm_context_tokens && window.has_value()) {
    const std::uint64_t size = window.value_or(0);
    const std::uint64_t reserve = options.llm_max_tokens.value_or(1024);
    m.llm_context_tokens = size > reserve ? size - reserve : 0;
  }
  if (options.llm_tool_result_chars) {
    m.llm_tool_result_chars = options.llm_tool_result_chars;
  } else if (m.llm_context_tokens) {
    m.llm_tool_result_chars = *m.llm_context_tokens / 4 * 4;
  } else {
    m.llm_tool_result_chars.reset();
  }
  m.llm_max_tokens = options.llm_max_tokens;
  m.max_effects_per_attempt = options.max_effects_per_attempt;

  m.llm = llm_pin();
  m = manifest::with_engine_pin(std::move(m));
  m = manifest::with_attribution(std::move(m), {options.initiator, options.harness_ns, options.allow_confirmation_asks});
  KELNO_TRY(m, manifest::with_decider_pin(std::move(m), decider_pin()));

  KELNO_TRY_VOID(check_host_can_run(m, options));

  const std::int64_t now = static_cast<std::int64_t>(clock_->now_ms());
  const std::int64_t ttl = options.lease_ttl_ms.value_or(lease::kDefaultTtlMs);
  KELNO_TRY(lease::RunSlots slots,
            lease::RunSlots::claim(*facade_, run_id, principal_, now, ttl, options.slot_caps));

  // The claim of the id, the input, the manifest and its link are one
  // transaction: two starts of one id may both have found it free, and the
  // claim lets exactly one of them write; a start cut short leaves all of
  // it (a run that `run_resume` drives from its start) or nothing (the id
  // free for the same call again).
  const store::MetaChanges claim{store::MetaRow{manifest::run_claim_key(run_id), principal_}, {}};
  auto persisted = facade_->with_store([&](store::Kelno& s) -> core::Result<bool> {
    const std::optional<std::string> input_ns =
        options.harness_in_run_ns ? std::optional<std::string>(ns_) : std::nullopt;
    KELNO_TRY(manifest::StartGrains grains, manifest::start_grains(m, ns_, input_ns, options.child_of, now));
    KELNO_TRY(auto written, manifest::write_start(s, grains, claim));
    return written.has_value();
  });
  if (!persisted || !*persisted) {
    slots.release(*facade_);
    if (!persisted) return std::unexpected(err_run(persisted.error()));
    return std::unexpected(taken(run_id));
  }
  DriveInput in;
  in.plan = &plan;
  in.plan_hash = plan_hash;
  in.manifest = &m;
  in.state = run_core::SchedulerState::make(run_id, plan);
  journal::ResumeView empty;
  in.view = &empty;
  in.events.push_back(run_core::step::EventIn::Clock{clock_->now_ms()});
  in.events.push_back(run_core::step::EventIn::Start{std::move(input)});
  in.options = &options;
  in.slots = std::move(slots);
  auto driven = drive(*this, in);
  // Overtaken at a checkpoint, the start refuses (another driver wrote the
  // run's checkpoint), and gives back what it held.
  if (in.overtaken != DriveInput::Overtaken::No) {
    if (in.lease) in.lease->release(*facade_);
    if (in.slots) in.slots->release(*facade_);
  }
  return driven;
}

}  // namespace kelno::run::runner
