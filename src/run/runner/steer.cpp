// The verbs that steer a run from outside its driver: pause, steering input,
// cancel and answers to client asks. None takes the run's lease; each
// appends to the journal and the driver picks it up at its next iteration
// (a cancel of a paused run resumes it at once, so that it drains).
#include <algorithm>
#include <functional>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/observation.hpp"
#include "core/json/json_writer.hpp"
#include "run/clock.hpp"
#include "run/err_run.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_add.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/newest_entry.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/journal/run_head.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::runner {

namespace {

using run_core::RunError;

// The head the newest checkpoint carries and the latest state: pause and
// an answer need no more of the journal.
RunResult<std::pair<journal::RunHead, core::Json>> load_head(const cal::KelnoFacade& facade, std::string_view ns,
                                                             std::string_view run_id) {
  auto head = facade.with_store([&](store::Kelno& s) -> core::Result<std::pair<journal::RunHead, core::Json>> {
    KELNO_TRY(journal::RunHead h, journal::run_head(s, ns, run_id));
    KELNO_TRY(core::Json state, journal::newest_state(s, h));
    return std::pair{std::move(h), std::move(state)};
  });
  if (!head) return std::unexpected(err_run(head.error()));
  return std::move(*head);
}

RunResult<std::optional<run_core::SchedulerState>> latest_state(const core::Json* stored) {
  if (!stored) return std::optional<run_core::SchedulerState>{};
  auto state = run_core::read_scheduler_state(*stored);
  if (!state) return std::unexpected(RunError::manifest_mismatch("checkpoint state: " + state.error().to_string()));
  return std::optional<run_core::SchedulerState>(std::move(*state));
}

// A checkpointed state the run stopped in without finishing: between
// supersteps, or waiting on asks.
bool parked(const core::Json& state) {
  if (!state.is_object()) return false;
  const core::Json phase = state.value("phase", core::Json());
  if (phase == core::Json("Idle")) return true;
  if (!phase.is_object() || phase.contains("Finished")) return false;
  auto asks = state.find("pending_asks");
  return asks != state.end() && asks->is_object() && !asks->empty();
}

}  // namespace

std::string pause_receipt_json(const PauseReceipt& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object().key("run_id").string(r.run_id).key("status").string(r.status).key("already").boolean(r.already);
  w.key("request").string(r.request).key("paused_by").string(r.paused_by).key("because").string(r.because);
  w.key("requested_at").integer(r.requested_at).end_object();
  return out;
}

RunResult<PauseReceipt> Runner::pause(std::string_view run_id, std::string_view by, std::string_view because) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunExecute));
  KELNO_TRY_VOID(load_own_manifest(run_id));
  KELNO_TRY(auto loaded, load_head(*facade_, ns_, run_id));
  const journal::RunHead& head = loaded.first;
  KELNO_TRY(auto state, latest_state(head.newest ? &loaded.second : nullptr));
  if (state) {
    if (const auto* finished = std::get_if<run_core::Phase::Finished>(&state->phase.value)) {
      return std::unexpected(RunError::not_pausable(
          std::string(run_id), "it already finished (" + run_outcome_label(finished->outcome) + ")"));
    }
  }
  if (auto marker = cancel_marker(*facade_, ns_, run_id)) {
    return std::unexpected(RunError::not_pausable(
        std::string(run_id), "a cancel by " + marker->first + " is pending against it (" + marker->second +
                                 ") — cancel wins over pause, and the run drains to canceled"));
  }
  if (const auto& open = head.pauses.open) {
    return PauseReceipt{std::string(run_id), head.pauses.paused ? "paused" : "requested", true, open->request,
                        open->paused_by,     open->because,                                   open->requested_at};
  }
  const auto now = static_cast<std::int64_t>(clock_->now_ms());
  auto written = facade_->with_store([&](store::Kelno& s) {
    return journal::write_pause_request(s, ns_, run_id, because, head.pauses.requests, now, by);
  });
  if (!written) return std::unexpected(err_run(written.error()));
  return PauseReceipt{std::string(run_id), "requested", false, written->to_hex(), std::string(by), std::string(because),
                      now};
}

RunResult<InputReceipt> Runner::input(std::string_view run_id, std::string_view message, std::string_view by) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunExecute));
  // Input for an id without a readable manifest is kept (a later run of that
  // id reads it), but a run of another namespace is refused, and a failed
  // read says nothing about whether the run exists.
  auto owned = load_own_manifest(run_id);
  if (!owned) {
    const run_core::RunErrorKind kind = owned.error().kind();
    if (kind == run_core::RunErrorKind::NotAuthorized || kind == run_core::RunErrorKind::StoreFailure)
      return std::unexpected(owned.error());
  }
  const auto now = static_cast<std::int64_t>(clock_->now_ms());
  auto written =
      facade_->with_store([&](store::Kelno& s) { return journal::write_input(s, ns_, run_id, message, now, by); });
  if (!written) return std::unexpected(err_run(written.error()));
  return InputReceipt{owned.has_value()};
}

std::string cancel_receipt_json(const CancelReceipt& r) {
  core::Json out{{"canceled", r.run_id}, {"status", r.status}};
  if (r.outcome) out["outcome"] = *r.outcome;
  if (r.detail) out["detail"] = *r.detail;
  return core::write_sorted(out);
}

RunResult<CancelReceipt> Runner::cancel(std::string_view run_id, std::string_view by, std::string_view because) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::RunCancel));
  // The marker stops any run with this id, so only a run of this namespace
  // may be canceled here, and only one that exists.
  KELNO_TRY_VOID(load_own_manifest(run_id));
  const auto now = static_cast<std::int64_t>(clock_->now_ms());
  core::Fact marker("run:" + std::string(run_id), "mg:cancel", std::string(because));
  marker.common().namespace_ = std::string(manifest::kHarnessNs);
  marker.common().author_did = std::string(by);
  marker.common().created_at = now;
  marker.common().extra_fields.emplace("run_id", std::string(run_id));
  auto written = facade_->with_store([&](store::Kelno& s) { return journal::add_journal_record(s, marker); });
  if (!written) return std::unexpected(err_run(written.error()));
  return drain_canceled(run_id);
}

// A run no driver is moving (paused, parked on an ask, or idle between
// drives) is drained to its terminal records at once: its journal then
// says it was canceled, whatever later becomes of the marker (an erasure
// may take it away). A run a driver holds, or whose lease a stopped driver
// still holds, is not: the drain is refused on the lease, and the receipt
// says so rather than claim an end that has not happened.
RunResult<CancelReceipt> Runner::drain_canceled(std::string_view run_id) const {
  CancelReceipt receipt{std::string(run_id), "pending", std::nullopt, std::nullopt};
  auto head = load_head(*facade_, ns_, run_id);
  if (!head) {
    receipt.detail = "the run's journal could not be read: " + head.error().to_string();
    return receipt;
  }
  // A run without a checkpoint has not finished. Its driver may have parked
  // it on a pause before writing the first one, or died before it: either
  // way the drain starts it and ends it at once, and a live driver's lease
  // (or this process's own drive of it) refuses the drain instead.
  const bool checkpointed = head->first.newest.has_value();
  if (checkpointed) {
    auto state = latest_state(&head->second);
    if (state && *state) {
      if (const auto* finished = std::get_if<run_core::Phase::Finished>(&(*state)->phase.value)) {
        receipt.status = "finished";
        receipt.outcome = run_outcome_label(finished->outcome);
        return receipt;
      }
    }
  }
  if (auto outcome = facade_->with_store([&](store::Kelno& s) { return journal::recorded_outcome(s, run_id); });
      outcome && *outcome) {
    receipt.status = "finished";
    receipt.outcome = **outcome;
    return receipt;
  }
  if (checkpointed && !parked(head->first.summary)) {
    receipt.detail = "a driver is advancing the run: it ends the run at its next iteration, or the first resume "
                     "does once the driver's lease is free";
    return receipt;
  }
  RunOptions drain;
  auto drained = resume_run(run_id, drain, false);
  if (!drained) {
    receipt.detail = drained.error().to_string();
    // This process's own drive meets the marker at its next iteration.
    if (drained.error() == RunError::lease_driven_here(std::string(run_id)))
      receipt.detail->append(": it ends the run at its next iteration");
    return receipt;
  }
  if (const auto* finished = std::get_if<RunSession::Finished>(&drained->value)) {
    receipt.status = "drained";
    receipt.outcome = run_outcome_label(finished->outcome);
    return receipt;
  }
  receipt.detail = "the drain parked the run again: " + run_session_json(*drained);
  return receipt;
}

namespace {

// Called with who is refused an answer and why.
using RejectAnswer = std::function<void(std::string_view observer, const std::string& reason)>;

// Records why an answer to an ask was refused, as an observation in the
// harness namespace.
void record_rejection(const cal::KelnoFacade& facade, std::string_view run_id, std::string_view tool_call_id,
                      std::int64_t now, std::string_view observer, const std::string& reason) {
  core::Observation obs{std::string(observer), "human"};
  obs.subject = "run:" + std::string(run_id);
  obs.object = "rejected response to ask " + std::string(tool_call_id) + ": " + reason;
  obs.common().namespace_ = std::string(manifest::kHarnessNs);
  obs.common().created_at = now;
  obs.common().extra_fields.emplace("run_id", std::string(run_id));
  (void)facade.with_store([&](store::Kelno& s) { return journal::add_journal_record(s, obs); });
}

// A handle bound to a principal answers only as that principal, and only
// with run.respond on the run's namespace: naming another responder would
// borrow its rights or dodge the approval rule.
RunResult<void> check_responder(const cal::KelnoFacade& facade, const std::string& ns, std::string_view responder,
                                const RejectAnswer& reject) {
  const core::AuthzSet rights = facade.authz();
  if (rights.unrestricted) return {};
  const std::string identity = rights.principal;
  if (responder != identity) {
    reject(identity, "responder is not this handle's identity '" + identity + "'");
    return std::unexpected(RunError::not_authorized("responder '" + std::string(responder) +
                                                    "' is not this handle's identity '" + identity + "'"));
  }
  auto session = facade.principal_session(responder);
  std::optional<RunError> refused;
  if (!session) {
    refused = err_run(session.error());
  } else if (auto checked = session->rights.check(core::Verb::RunRespond, ns); !checked) {
    refused = RunError::not_authorized(checked.error().to_string());
  }
  if (refused) {
    reject(responder, "responder lacks run.respond on " + ns + ": " + refused->to_string());
    return std::unexpected(*refused);
  }
  return {};
}

// An approval ask is answered by someone other than the run's principal
// or its initiator.
RunResult<void> check_approver(const manifest::RunManifest& m, std::string_view tool_call_id,
                               std::string_view responder, const RejectAnswer& reject) {
  std::optional<std::string> label;
  if (responder == m.principal) {
    label = "principal";
  } else if (m.initiator && responder == *m.initiator) {
    label = "initiator";
  }
  if (!label) return {};
  reject(responder, "approval by the triggering " + *label + " '" + std::string(responder) + "'");
  return std::unexpected(RunError::not_authorized("approval ask " + std::string(tool_call_id) +
                                                  " requires a responder other than the triggering " + *label + " '" +
                                                  std::string(responder) + "'"));
}

// The effect outcome an answer records: a host's error as a user abort
// carrying its text, anything else as the answer's value.
run_core::EffectOutcome answer_outcome(core::Json answer, bool is_error) {
  const std::string text = core::write_sorted(answer);
  if (is_error) return run_core::EffectOutcome::Failure{run_core::FailCause::UserAborted, text, text.size()};
  run_core::EffectOutcome::Success ok;
  ok.usage.journal_bytes = text.size();
  ok.value = std::move(answer);
  return ok;
}

}  // namespace

RunResult<void> Runner::respond(std::string_view run_id, std::string_view tool_call_id, core::Json answer,
                                bool is_error, std::string_view responder) const {
  KELNO_TRY(manifest::RunManifest m, load_own_manifest(run_id));
  auto plan_hash = core::Hash::from_hex(m.plan_hash);
  if (!plan_hash || m.plan_hash.size() != 64) return std::unexpected(RunError::manifest_mismatch("bad plan hash"));
  // The newest checkpoint and its state, not the whole journal: a host
  // answers a long run's asks one after another, and each answer must not
  // cost the run's length.
  KELNO_TRY(auto loaded, load_head(*facade_, ns_, run_id));
  const journal::RunHead& head = loaded.first;
  if (!head.newest) return std::unexpected(RunError::manifest_mismatch("run has no checkpoint"));
  KELNO_TRY(auto state, latest_state(&loaded.second));
  reached("respond: journal read");
  const auto now = static_cast<std::int64_t>(clock_->now_ms());

  const RejectAnswer reject = [&](std::string_view observer, const std::string& reason) {
    record_rejection(*facade_, run_id, tool_call_id, now, observer, reason);
  };
  KELNO_TRY_VOID(check_responder(*facade_, ns_, responder, reject));
  auto pending = state->pending_asks.find(std::string(tool_call_id));
  if (pending == state->pending_asks.end()) {
    reject(responder, "no such pending ask (settled, expired, or never asked)");
    return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  }
  const run_core::PendingAsk& ask = pending->second;
  const std::vector<run_core::NodeExecutor> executors = manifest::executors(m);
  const bool subgraph = ask.node_idx < executors.size() &&
                        std::holds_alternative<run_core::NodeExecutor::Subgraph>(executors[ask.node_idx].value);
  // The ask's own effect, read back from the journal's end to its intent.
  std::optional<journal::JournalEntry> entry;
  if (!subgraph) {
    auto found = facade_->with_store([&](store::Kelno& s) { return journal::newest_entry(s, ns_, run_id, ask.key); });
    if (!found) return std::unexpected(err_run(found.error()));
    entry = std::move(*found);
  }
  if (entry && entry->outcome) {
    reject(responder, "already settled — first commit won");
    return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  }
  if (ask.ask.expires_at_sec && now / 1000 > *ask.ask.expires_at_sec) {
    reject(responder, "expired");
    return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  }
  if (ask.ask.approval) KELNO_TRY_VOID(check_approver(m, tool_call_id, responder, reject));
  if (subgraph) {
    return respond(subgraph_run_id(run_id, ask.key.node, ask.key.attempt), tool_call_id, std::move(answer), is_error,
                   responder);
  }
  const run_core::EffectOutcome outcome = answer_outcome(std::move(answer), is_error);
  if (ask.node_idx >= executors.size()) return std::unexpected(RunError::manifest_mismatch("ask node outside manifest"));
  if (!entry) return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  // A drive may have taken the run on since the read (a cancel's drain ended
  // it, a resume settled the ask): an answer written now would be one no
  // superstep ever takes, so it is refused as no longer pending.
  // The check runs inside the answer's transaction, under the locks every
  // writer of the run's records takes, so that no checkpoint (of another
  // process either) lands between the check and the answer.
  const core::Hash read_checkpoint = *head.newest;
  reached("respond: writing");
  auto written = facade_->with_store([&](store::Kelno& s) -> core::Result<bool> {
    core::Tool result = journal::result_tool(ns_, run_id, *plan_hash, ask.key, executors[ask.node_idx], outcome,
                                             state->superstep, now, responder);
    KELNO_TRY(auto answered, journal::write_result_if(s, entry->intent_hash, result, [&]() -> core::Result<bool> {
      KELNO_TRY(std::optional<core::Hash> newest, journal::newest_checkpoint(s, ns_, run_id));
      return newest == read_checkpoint;
    }));
    return answered.has_value();
  });
  // Another answer (or an expired ask's timeout) stored since the read has
  // settled the ask: the first commit won.
  if (!written && written.error().kind() == core::ErrorKind::AlreadySuperseded) {
    reject(responder, "already settled — first commit won");
    return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  }
  if (!written) return std::unexpected(err_run(written.error()));
  if (!*written) {
    reject(responder, "the run moved on since the answer was read: settled, or ended by a cancel");
    return std::unexpected(RunError::no_pending_ask(std::string(tool_call_id)));
  }
  return {};
}

}  // namespace kelno::run::runner
