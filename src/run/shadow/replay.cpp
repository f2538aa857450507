// One run replayed under a candidate plan.
//
// Beyond effect results and ask answers, the replay feeds what the journal
// recorded of the run's outside life, so a run that was steered, paused or
// resumed replays under its own plan as it ran:
// - steering inputs go in with a cycle's results or answers, up to the
//   count the next stored checkpoint had seen;
// - when the checkpoint after the next one carries a resume time, the run
//   stopped at the next boundary: the superstep is closed without opening
//   another, and the next events are Resumed and a clock at that time.
#include <set>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/locked_run.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/replay_journal.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "run/step_context.hpp"
#include "run_core/idempotency_key.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/state_patch.hpp"
#include "run_core/step/step.hpp"
#include "store/blob/blob_store.hpp"

namespace kelno::run::shadow {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::JournalKey;
using run_core::RunError;
using run_core::RunResult;
using run_core::SchedulerState;
using run_core::step::Command;
using run_core::step::EventIn;

// The first cancel found in the checkpoints. superstep is that of the row showing it, and the
// replay holds the cancel back until its own state has reached that superstep.
struct RecordedCancel {
  std::uint64_t superstep = 0;
  std::string by;
  std::string reason;
};

// Reads by and reason from a stored state, such as "cancel": ["ops", "too slow"]. A value that is
// no array, an array shorter than two or a non-string in either place counts as no cancel.
std::optional<std::pair<std::string, std::string>> cancel_of(const Json& scheduler) {
  if (!scheduler.is_object()) return std::nullopt;
  auto it = scheduler.find("cancel");
  if (it == scheduler.end() || !it->is_array() || it->size() < 2) return std::nullopt;
  if (!(*it)[0].is_string() || !(*it)[1].is_string()) return std::nullopt;
  return std::pair{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
}

// A row whose patch does not fit its base reads as null: nothing to
// follow, and never consistent with a replayed state.
const Json& stored_or_null(journal::CheckpointStates& states, std::size_t row) {
  // Static because the function returns a reference, which has to outlive the call.
  static const Json kNone;
  auto state = states.at(row);
  return state ? **state : kNone;
}

// Stops at the first row that shows a cancel, so one repeated in later rows keeps the superstep at
// which it first appeared.
std::optional<RecordedCancel> recorded_cancel(const std::vector<journal::CheckpointRow>& rows) {
  journal::CheckpointStates states(rows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto c = cancel_of(stored_or_null(states, i))) return RecordedCancel{rows[i].superstep, c->first, c->second};
  return std::nullopt;
}

std::optional<run_core::RunOutcome> finished_outcome(const SchedulerState& state) {
  if (const auto* f = std::get_if<run_core::Phase::Finished>(&state.phase.value)) return f->outcome;
  return std::nullopt;
}

// A failure counts as zero spend; usage is taken from successes only.
ShadowSpend spend_of(const EffectOutcome& outcome) {
  if (const auto* ok = std::get_if<EffectOutcome::Success>(&outcome.value))
    return {ok->usage.input_tokens, ok->usage.output_tokens, ok->usage.usd_micros};
  return {};
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The loop's view of the journal and of where the replay stands in it.
class Replay {
 public:
  // Holds references to the context, environment, journal, candidate manifest and out, so all of
  // them must outlive the replay, and findings are written straight into out. The journal must
  // have at least one checkpoint, because run reads the first row and falls back on the last.
  Replay(const ShadowCtx& ctx, const run_core::step::StepEnv& env, const journal::ReplayJournal& journal,
         const manifest::RunManifest& candidate, ShadowPlanRun& out)
      : ctx_(ctx),
        env_(env),
        journal_(journal),
        rows_(journal.view.checkpoints),
        states_(journal.view.checkpoints),
        candidate_(candidate),
        out_(out) {}

  // Drives step in cycles: events go in, commands come out, and answering those commands from the
  // journal or by re-execution gives the next cycle's events. The loop ends on a finished state,
  // on an effect or ask the journal cannot answer, or at the cycle cap. Each of these returns the
  // state reached, with any explanation left in out; an error result comes only from re-execution.
  RunResult<SchedulerState> run(std::string_view run_id, const Json& input) {
    SchedulerState state = SchedulerState::make(run_id, *env_.plan);
    std::vector<EventIn> events{EventIn::Clock{rows_[0].decisions.clock_open_ms}, EventIn::Start{input}};
    // A run held before its first superstep opened.
    std::optional<std::uint64_t> first_resume = rows_[0].decisions.resumed_at;
    // The pause goes in together with Start, and the matching Resumed and clock follow after the
    // first step by way of first_resume.
    if (first_resume) events.push_back(EventIn::PauseRequested{});
    const std::optional<RecordedCancel> cancel = recorded_cancel(rows_);

    for (std::size_t cycle = 0;; ++cycle) {
      if (cycle == kMaxReplayCycles) {
        out_.note = "replay did not terminate";
        return state;
      }
      // Offered on each cycle from that superstep on until the state itself records a cancel, then
      // no more.
      if (cancel && !state.cancel && state.superstep >= cancel->superstep)
        events.push_back(EventIn::Cancel{cancel->by, cancel->reason});
      // Suppose the cursor is at row 0 and row 1 has a resume time of 5000. The pause goes in with
      // the events that close the superstep; compare_checkpoint then moves the cursor to row 1 and
      // hands back 5000, which becomes the clock sent after Resumed.
      if (stops_after_next_close() && std::holds_alternative<run_core::Phase::Open>(state.phase.value))
        events.push_back(EventIn::PauseRequested{});
      auto [next, commands] = run_core::step::step(env_, std::move(state), events, forms_);
      state = std::move(next);
      events.clear();

      std::vector<EventIn> results;
      bool asks_raised = false;
      std::optional<JournalKey> unanswered;
      // The exchange makes the held start count for the first cycle only. A checkpoint among this
      // cycle's commands that yields a resume time replaces it.
      std::optional<std::uint64_t> resume = std::exchange(first_resume, std::nullopt);
      for (const Command& command : commands) {
        if (std::holds_alternative<Command::RaiseAsks>(command.value)) {
          asks_raised = true;
        } else if (const auto* cp = std::get_if<Command::Checkpoint>(&command.value)) {
          if (auto t = compare_checkpoint(*cp)) resume = t;
        } else if (const auto* d = std::get_if<Command::Dispatch>(&command.value)) {
          // Re-execution gets the first chance, and a dispatch it declines falls through to the
          // journal.
          if (ctx_.reexecute) {
            KELNO_TRY(std::optional<EffectOutcome> fresh, reexecuted(*d));
            if (fresh) {
              results.push_back(EventIn::EffectDone{d->key, std::move(*fresh)});
              continue;
            }
          }
          std::optional<EffectOutcome> journaled = answer(d->key);
          if (!journaled) {
            // One missing result ends the replay, so the remaining commands are not handled and
            // only this key is reported.
            unanswered = d->key;
            break;
          }
          results.push_back(EventIn::EffectDone{d->key, std::move(*journaled)});
        }
      }

      if (unanswered) {
        const std::string label = key_label(*unanswered);
        out_.out_of_support.push_back(label);
        out_.note = "effect " + label + " has no journaled result under the candidate — out of support";
        return state;
      }
      // If a row is still at the cursor, the final state is compared with it as a whole, not by
      // patches as a produced checkpoint may be.
      if (finished_outcome(state)) {
        if (out_.consistent && pos_ < rows_.size()) {
          out_.checkpoints_compared += 1;
          if (run_core::scheduler_state_to_json(state) != stored(pos_)) out_.consistent = false;
        }
        return state;
      }
      // Resumed and the clock come before the results of this cycle, so that the results reach a
      // run that is already going again. Without results no steering input is fed here.
      if (resume) {
        events.push_back(EventIn::Resumed{});
        events.push_back(EventIn::Clock{*resume});
        if (!results.empty()) {
          for (EventIn& r : results) events.push_back(std::move(r));
          inbox(state, events);
        }
        continue;
      }
      if (!results.empty()) {
        // The recorded close time is used unless the state's clock is already past it, so time
        // does not run backwards: a state at 900 with a close of 1200 moves to 1200, while a state
        // at 1500 stays at 1500.
        events.push_back(EventIn::Clock{std::max(state.clock_ms, close_clock())});
        for (EventIn& r : results) events.push_back(std::move(r));
        inbox(state, events);
        continue;
      }
      if (asks_raised) {
        if (!answer_asks(state, events)) return state;
        continue;
      }
      // Nothing is waiting for an answer, so only time moves on: to the opening time of the row at
      // the cursor, or to the last row's close once the cursor is past the end.
      const std::uint64_t open = pos_ < rows_.size() ? rows_[pos_].decisions.clock_open_ms : rows_.back().decisions.clock_close_ms;
      events.push_back(EventIn::Clock{std::max(state.clock_ms, open)});
    }
  }

 private:
  // True while the row after the next stored checkpoint carries a resume
  // time: the live run closed the next superstep and opened no other.
  bool stops_after_next_close() const {
    return pos_ + 1 < rows_.size() && rows_[pos_ + 1].decisions.resumed_at.has_value();
  }

  // Compares a produced checkpoint with the row at the cursor and moves on;
  // gives the resume time of the row after it, when it has one.
  std::optional<std::uint64_t> compare_checkpoint(const Command::Checkpoint& cp) {
    std::optional<std::uint64_t> resume;
    if (pos_ < rows_.size()) {
      // consistent is an optional, so this asks whether the comparison applies at all, not whether
      // it has held so far. Comparing therefore goes on after a mismatch, but false is never
      // turned back into true.
      if (out_.consistent) {
        out_.checkpoints_compared += 1;
        if (cp.superstep != rows_[pos_].superstep || !same_state(pos_, cp.form)) out_.consistent = false;
        matched_ = Matched{pos_, cp.form.id};
      }
      if (pos_ + 1 < rows_.size()) resume = rows_[pos_ + 1].decisions.resumed_at;
    } else if (out_.consistent) {
      // A checkpoint produced beyond the last stored row is itself a mismatch.
      out_.consistent = false;
    }
    // The cursor moves on even past the last row, which is why its readers compare it with the row
    // count before indexing.
    pos_ += 1;
    return resume;
  }

  const Json& stored(std::size_t row) { return stored_or_null(states_, row); }

  // As verification compares: by the patches when the row is the patch from
  // the row before and that row matched the form this form's patch is from,
  // else (and when the patches differ) by the whole states.
  bool same_state(std::size_t index, const run_core::StateForm& form) {
    // For row 3, the patch route needs base 2, row 2 as the last matched row, and a form patched
    // from the very form matched there. A stored state that reads as null rules the route out,
    // since its patch does not fit. Different patches can still lead to the same state, so unequal
    // ones fall through to the full comparison.
    const Json& stored_state = stored(index);
    const journal::CheckpointRow& row = rows_[index];
    const bool follows = form.patch && row.patch && index > 0 && row.base == index - 1 && matched_ &&
                         matched_->row == index - 1 && matched_->form == form.patch_of && !stored_state.is_null();
    if (follows && run_core::same_json(row.stored, *form.patch)) return true;
    return stored_state == *form.state;
  }

  std::uint64_t close_clock() const {
    return pos_ < rows_.size() ? rows_[pos_].decisions.clock_close_ms : rows_.back().decisions.clock_close_ms;
  }

  // The journaled outcome for a key, counted once per key; none when the
  // journal holds none.
  std::optional<EffectOutcome> answer(const JournalKey& key) {
    auto it = journal_.entries.find(key);
    if (it == journal_.entries.end() || !it->second) return std::nullopt;
    // A key asked for twice is answered twice, but its spend is added once. Re-executed effects do
    // not come through here, so they add nothing to effects_replayed or candidate_spent.
    if (answered_.insert(key).second) {
      out_.effects_replayed += 1;
      out_.candidate_spent.add(spend_of(it->second->usage()));
    }
    return it->second->read();
  }

  // Steering inputs the state has not seen, up to what the next stored
  // checkpoint had seen.
  void inbox(const SchedulerState& state, std::vector<EventIn>& events) {
    // The bound stays 0, and no input is fed, when the cursor is past the last row or the row has
    // no unsigned inputs_seen. With the state at 1, the row at 3 and four recorded inputs, those
    // at indexes 1 and 2 go in and the one at index 3 is held back.
    std::uint64_t bound = 0;
    if (pos_ < rows_.size()) {
      const Json& row = stored(pos_);
      auto it = row.is_object() ? row.find("inputs_seen") : row.end();
      if (row.is_object() && it != row.end() && it->is_number_unsigned()) bound = it->get<std::uint64_t>();
    }
    const std::vector<Json>& inputs = journal_.view.inputs;
    // Capped by the recorded inputs, so a row that counts more than the journal holds cannot push
    // the index out of range.
    const std::uint64_t end = std::min<std::uint64_t>(bound, inputs.size());
    for (std::uint64_t i = state.inputs_seen; i < end; ++i) events.push_back(EventIn::Inbox{inputs[i]});
  }

  // One pass over the pending asks; false when the loop ends here.
  bool answer_asks(const SchedulerState& state, std::vector<EventIn>& events) {
    // Asks that can be answered are queued and the others stay pending, so an unanswered ask ends
    // the replay only when the whole pass queued nothing. The last such ask is then the one
    // reported.
    bool any = false;
    std::optional<JournalKey> remembered;
    for (const auto& [id, pending] : state.pending_asks) {
      // The index is checked before it is used; one outside the executors is handled as an
      // ordinary ask.
      const bool subgraph = pending.node_idx < env_.executors.size() &&
                            std::holds_alternative<run_core::NodeExecutor::Subgraph>(env_.executors[pending.node_idx].value);
      if (subgraph) {
        // A subgraph ask is dispatched again instead of being given an outcome, and only when the
        // journal has an entry under its key.
        if (journal_.entries.contains(pending.key)) {
          events.push_back(EventIn::Redispatch{id});
          any = true;
        } else {
          remembered = pending.key;
        }
        continue;
      }
      auto it = journal_.entries.find(pending.key);
      if (it == journal_.entries.end() || !it->second) {
        remembered = pending.key;
        continue;
      }
      if (events.empty()) events.push_back(EventIn::Clock{std::max(state.clock_ms, close_clock())});
      events.push_back(EventIn::AskAnswered{id, *answer(pending.key)});
      any = true;
    }
    if (any) {
      inbox(state, events);
      return true;
    }
    if (remembered) {
      const std::string label = key_label(*remembered);
      out_.out_of_support.push_back(label);
      out_.note = "ask " + label + " was never answered in the journal — out of support";
    }
    return false;
  }

  // Keeps the first reason for a node, however many of its dispatches are declined. The list must
  // already exist, which shadow_one sees to when reexecute is on.
  void not_reexecuted(const std::string& node, std::string why) {
    for (const NotReexecuted& n : *out_.not_reexecuted)
      if (n.node == node) return;
    out_.not_reexecuted->push_back(NotReexecuted{node, std::move(why)});
  }

  // The fresh outcome of a re-executed module, or none when the dispatch is
  // to be answered from the journal.
  RunResult<std::optional<EffectOutcome>> reexecuted(const Command::Dispatch& d) {
    // Stays null when nothing is pinned for the node, which why_not_reexecuted turns into a
    // reason. Getting past that check also means executor_uri is set, and the dereferences below
    // rely on it.
    const manifest::PinnedTool* pin = nullptr;
    for (const manifest::PinnedTool& p : candidate_.pinned)
      if (p.node == d.key.node) {
        pin = &p;
        break;
      }
    if (auto why = why_not_reexecuted(pin, ctx_)) {
      not_reexecuted(d.key.node, std::move(*why));
      return std::optional<EffectOutcome>();
    }
    auto bytes = ctx_.store->with_store([&](store::Kelno& s) { return store::get_blob(s, *pin->executor_uri); });
    // A blob that cannot be read is an error for the whole rehearsal, not a cue to fall back on
    // the journal.
    if (!bytes) return std::unexpected(err_run(bytes.error()));
    executor::PreparedCode code{*pin->executor_uri, std::move(*bytes), pin->runtime, pin->runtime_limits, std::nullopt};
    const std::string key = run_core::idempotency_key(d.key, *d.input);
    const executor::ExecResult result = ctx_.executor->execute_code(pin->tool_name, pin->tool_hash, code, *d.input, key);
    EffectOutcome outcome = EffectOutcome::Failure{};
    if (const auto* ok = std::get_if<executor::ExecResult::Ok>(&result.value)) {
      // Built with empty usage first, because journal_bytes is measured from the outcome itself.
      outcome = EffectOutcome::Success{ok->value, {}};
      std::get<EffectOutcome::Success>(outcome.value).usage.journal_bytes = journal::outcome_journal_bytes(outcome);
    } else {
      const auto& failed = std::get<executor::ExecResult::Failed>(result.value);
      outcome = EffectOutcome::Failure{failed.cause, failed.detail, failed.detail.size()};
    }
    auto& names = *out_.reexecuted;
    // A node is named once, while the count below rises with each execution, failed ones included.
    if (std::find(names.begin(), names.end(), d.key.node) == names.end()) names.push_back(d.key.node);
    *out_.sandbox_executions += 1;
    return std::optional<EffectOutcome>(std::move(outcome));
  }

  const ShadowCtx& ctx_;
  const run_core::step::StepEnv& env_;
  const journal::ReplayJournal& journal_;
  const std::vector<journal::CheckpointRow>& rows_;
  journal::CheckpointStates states_;
  const manifest::RunManifest& candidate_;
  ShadowPlanRun& out_;
  std::size_t pos_ = 0;
  std::set<JournalKey> answered_;
  run_core::CheckpointForms forms_;
  struct Matched {
    std::size_t row = 0;
    std::uint64_t form = 0;
  };
  std::optional<Matched> matched_;  // the last row compared consistent, and its form
};

}  // namespace

// None means the module may be re-executed; otherwise the text is the reason the report shows. The
// order matters: a null pin and a missing uri are ruled out before later tests dereference them,
// and the pin's own properties are settled before the host is asked.
std::optional<std::string> why_not_reexecuted(const manifest::PinnedTool* pin, const ShadowCtx& ctx) {
  if (!pin) return "the candidate manifest pinned nothing for this node";
  if (pin->executor != "host") return "executes as " + pin->executor + ", not as a bound host tool";
  if (!pin->executor_uri) return "binds no cas:// code blob, so there is nothing to re-execute";
  // An undeclared runtime reads as "native" and is therefore turned down by the pure-module test
  // below.
  const std::string runtime = pin->runtime.value_or("native");
  if (runtime == "wasm32-kelno-io")
    return "declares runtime \"wasm32-kelno-io\" — a capability module reaches the network through the broker, so "
           "re-running it would be an external effect";
  if (runtime != "wasm32-kelno")
    return "declares runtime " + in_quotes(runtime) +
           " — only a pure wasm32-kelno module is deterministic by construction, so nothing else is re-executed";
  if (pin->capabilities) return "pins a capability declaration, which a pure module does not have";
  if (!ctx.executor) return "this rehearsal was given no host executor";
  if (!ctx.executor->code_allowed(pin->tool_hash, *pin->executor_uri))
    return *pin->executor_uri + " is not pinned by this host — pin it with allow_executor=" +
           std::string(executor::strip_cas(*pin->executor_uri));
  if (!ctx.executor->runtime_supported("wasm32-kelno"))
    return "this host cannot dispatch " + in_quotes("wasm32-kelno") + " — configure the sandbox with sandbox_cmd";
  return std::nullopt;
}

// Resolves the candidate with the run's own input, budgets and ask lifetime, so that the plan is
// what differs, then replays it and sets the two outcomes side by side.
RunResult<ShadowPlanRun> ShadowCtx::shadow_one(std::string_view run_id, std::string_view ns,
                                               const run_core::PlanGraph& plan, const core::Hash& candidate,
                                               const std::optional<Json>& draft_body) const {
  KELNO_TRY(manifest::LoadedRun loaded_run,
            locked_run(*store, [&](store::Kelno& s) { return manifest::load_run(s, run_id); }));
  // The namespace is the one the run's own machinery link names: a run of
  // another namespace, or one whose link names none, is not replayed here.
  KELNO_TRY_VOID(manifest::check_run_owner(run_id, loaded_run.run_ns, ns));
  const manifest::RunManifest& incumbent = loaded_run.manifest;
  auto loaded = store->with_store([&](store::Kelno& s) { return journal::load_for_replay(s, ns, run_id); });
  if (!loaded) return std::unexpected(err_run(loaded.error()));
  const journal::ReplayJournal& journal = *loaded;
  const journal::JournalView& view = journal.view;

  ShadowPlanRun out;
  out.run_id = std::string(run_id);
  // The identity check applies only when the candidate is the plan the run was made with. For
  // another plan consistent stays unset and the replay compares no checkpoints.
  if (candidate.to_hex() == incumbent.plan_hash) out.consistent = true;

  manifest::ResolveArgs args{std::string(ns),     std::string(run_id),    candidate,        &plan, principal,
                             incumbent.budgets, incumbent.ask_ttl_sec, incumbent.input, true};
  KELNO_TRY(manifest::RunManifest pinned, locked_run(*store, [&](store::Kelno& s) {
              if (!draft_body) return manifest::resolve(s, std::move(args));
              // A draft comes as a body and not from a store lookup, so its top-level fields are
              // handed to the resolver directly.
              manifest::PlanFields fields;
              if (draft_body->is_object())
                for (const auto& [key, value] : draft_body->items()) fields.emplace(key, value);
              return manifest::resolve_with_fields(s, std::move(args), fields);
            }));
  KELNO_TRY(ArgSchemas schemas, arg_schemas_for(*store, pinned.pinned));
  KELNO_TRY(DecideContext context, decide_context_for(*store, pinned));
  const run_core::step::StepEnv env = step_env_for(plan, pinned, std::move(schemas), context);

  // What the run actually did.
  out.incumbent_outcome = "open";
  Json incumbent_context = nullptr;
  if (!view.checkpoints.empty()) {
    auto stored = view.newest_state();
    if (auto last = run_core::read_scheduler_state(stored ? *stored : Json(nullptr))) {
      if (auto o = finished_outcome(*last)) out.incumbent_outcome = outcome_label(o);
      incumbent_context = last->context.json();
    }
  }
  // Sums the whole journal, including effects the candidate may not ask for; entries without a
  // result add nothing.
  for (const auto& [key, result] : journal.entries)
    if (result) out.incumbent_spent.add(spend_of(result->usage()));

  // These defaults are the final answer for a run without checkpoints, which the report then
  // counts as out of support.
  out.candidate_outcome = "open";
  out.verdict = "out_of_support";
  // Has to happen before the replay, which dereferences all three when it re-executes or declines
  // a module.
  if (reexecute) {
    out.sandbox_executions = 0;
    out.reexecuted.emplace();
    out.not_reexecuted.emplace();
  }
  if (view.checkpoints.empty()) {
    out.note = "no checkpoints — nothing to rehearse";
    return out;
  }

  Replay replay(*this, env, journal, pinned, out);
  KELNO_TRY(SchedulerState state, replay.run(run_id, incumbent.input));

  out.supersteps = state.superstep;
  const std::optional<run_core::RunOutcome> finished = finished_outcome(state);
  // Out of support wins over a finished state. A replay stopped for another reason, such as the
  // cycle cap, keeps "open".
  if (!out.out_of_support.empty())
    out.candidate_outcome = "out_of_support";
  else if (finished)
    out.candidate_outcome = outcome_label(finished);
  // Contexts are compared only when re-execution was on and the replay ran to its end; otherwise
  // the three lists stay unset and are left out of the JSON.
  if (reexecute && out.out_of_support.empty() && finished) {
    KeyPaths paths;
    diff_key_paths(incumbent_context, state.context.json(), "", paths);
    paths = std::move(paths).sorted();
    out.changed_keys = std::move(paths.changed);
    out.added_keys = std::move(paths.added);
    out.removed_keys = std::move(paths.removed);
  }
  out.verdict = verdict_of(out.incumbent_outcome, out.candidate_outcome, !out.out_of_support.empty());
  return out;
}

}  // namespace kelno::run::shadow
