/*
 * Drives a child run inside its parent's effect and turns whatever comes of it into an effect
 * outcome. run_subgraph_effect starts or resumes the child, then goes back to the child's journal:
 * completed_child_value fetches the value of a completed run, child_asks the open questions of a
 * parked one. Both read through child_view, and what carries over from one call to the next is the
 * child's own records.
 */
#include "run/runner/subgraph.hpp"

#include <optional>
#include <set>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_writer.hpp"
#include "run/err_run.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/resume_view.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

namespace {

using run_core::EffectOutcome;

EffectOutcome subgraph_failed(std::string detail) {
  // Taken before the move below, which may leave detail empty.
  const std::uint64_t bytes = detail.size();
  return EffectOutcome::Failure{run_core::FailCause::Unknown, std::move(detail), bytes};
}

EffectOutcome subgraph_succeeded(core::Json value) {
  EffectOutcome::Success ok;
  ok.usage.journal_bytes = core::write_sorted(value).size();
  ok.value = std::move(value);
  return ok;
}

// The child as a resume reads it: from its newest checkpoint on where its
// records allow, else from the whole journal. Under the store lock.
core::Result<journal::ResumeView> child_view(store::Kelno& s, std::string_view ns, std::string_view child) {
  // An empty result is no error: it only means the tail will not do, and the whole journal is
  // loaded instead. A real error returns here.
  KELNO_TRY(std::optional<journal::ResumeView> tail, journal::read_resume_view(s, ns, child));
  if (tail) return std::move(*tail);
  KELNO_TRY(journal::JournalView whole, journal::load(s, ns, child));
  return journal::resume_view_of(std::move(whole));
}

}  // namespace

EffectOutcome run_subgraph_effect(const Runner& runner, std::string_view parent_run_id,
                                  const run_core::JournalKey& key, const std::string& plan_hex,
                                  const core::Json& input, const RunOptions& options) {
  // The id depends only on parent, node and attempt, so a parent driven again finds the same
  // child, and Runner::respond reaches it by the same derivation.
  const std::string child = subgraph_run_id(parent_run_id, key.node, key.attempt);
  // A placeholder: each path below either assigns the session or returns.
  RunResult<RunSession> session = std::unexpected(run_core::RunError::store_failure("unreachable"));
  if (!runner.load_manifest(child)) {
    auto plan = core::Hash::from_hex(plan_hex);
    if (!plan || plan_hex.size() != 64) return subgraph_failed("bad subgraph plan hash");
    RunOptions child_options = options;
    child_options.child_of = manifest::ParentLink{std::string(parent_run_id), key.node, key.attempt};
    session = runner.start(*plan, child, input, child_options);
  } else {
    // resume_run also serves the cancel drain, which checks a different verb, so the right to
    // execute is checked here. A resumed child uses neither the plan hash nor the input passed in.
    auto allowed = runner.check_run_verb(core::Verb::RunExecute);
    if (!allowed) {
      session = std::unexpected(allowed.error());
    } else {
      session = runner.resume_run(child, options, true);
    }
  }
  if (!session) return subgraph_failed("subgraph: " + session.error().to_string());
  if (std::holds_alternative<RunSession::Parked>(session->value)) {
    auto asks = runner.child_asks(child);
    if (!asks) return subgraph_failed("subgraph asks: " + asks.error().to_string());
    // Asks already answered are left out of the list, so it can be empty, and the parent would
    // then have nothing to wait on.
    if (asks->empty()) return subgraph_failed("subgraph run '" + child + "' parked with no ask to answer");
    return subgraph_succeeded(core::Json{{"$parked_asks", run_core::asks_to_json(*asks)}});
  }
  const auto& finished = std::get<RunSession::Finished>(session->value);
  if (!std::holds_alternative<run_core::RunOutcome::Completed>(finished.outcome.value)) {
    return subgraph_failed("subgraph run '" + child + "' finished " + run_core::run_outcome_text(finished.outcome));
  }
  return subgraph_succeeded(completed_child_value(runner, child));
}

core::Json completed_child_value(const Runner& runner, std::string_view child_run_id) {
  auto view = runner.facade()->with_store([&](store::Kelno& s) { return child_view(s, runner.ns(), child_run_id); });
  if (!view || view->checkpoints == 0) return nullptr;
  const core::Json& stored = view->newest_state;
  if (!stored.is_object()) return nullptr;
  auto context = stored.find("context");
  if (context == stored.end()) return nullptr;
  core::Json value = *context;
  // This key marks a parked child in the result above, so a completed child must not pass it on:
  // {"$parked_asks": [], "n": 1} becomes {"n": 1}. A context that is not an object goes through
  // unchanged.
  if (value.is_object()) value.erase("$parked_asks");
  return value;
}

// The checkpoint's pending list alone is not enough, since an answer is written to the journal
// while the state still lists its ask. With asks a and b pending and an outcome recorded for a,
// only b is returned.
RunResult<std::vector<run_core::Ask>> Runner::child_asks(std::string_view child_run_id) const {
  auto view = facade_->with_store([&](store::Kelno& s) { return child_view(s, ns_, child_run_id); });
  if (!view) return std::unexpected(err_run(view.error()));
  std::vector<run_core::Ask> out;
  if (view->checkpoints == 0) return out;
  auto state = run_core::read_scheduler_state(view->newest_state);
  if (!state) return std::unexpected(run_core::RunError::manifest_mismatch("child state: " + state.error().to_string()));
  // The entries of the asks are those of the whole journal: an answer to
  // one may have been recorded before the newest checkpoint.
  std::set<run_core::JournalKey> asked;
  for (const auto& [id, pending] : state->pending_asks) asked.insert(pending.key);
  // A view of the whole journal already holds these entries, so only a tail needs the second read.
  if (view->tail && !asked.empty()) {
    auto completed = facade_->with_store(
        [&](store::Kelno& s) { return journal::complete_asked(s, ns_, child_run_id, asked, *view); });
    if (!completed) return std::unexpected(err_run(completed.error()));
  }
  for (const auto& [id, pending] : state->pending_asks) {
    auto entry = view->entries.find(pending.key);
    if (entry != view->entries.end() && entry->second.outcome) continue;
    out.push_back(pending.ask);
  }
  return out;
}

}  // namespace kelno::run::runner
