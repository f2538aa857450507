// Verification by replay. The replay feeds the step machine, iteration by
// iteration, exactly what the live drive fed it and the journal kept: the
// clock readings of the checkpoint rows, journaled effect results, answers
// to asks, steering inputs up to what the next row had seen, cancels (the
// first row that carries one tells when it arrived), and the resumes marked
// on rows with a resume time. An iteration is copied before it is stepped,
// so that one which dispatched an effect the run was canceled under can be
// redone with the cancel in its batch.
#include <algorithm>
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "run/err_run.hpp"
#include "run/journal/chain_breaks.hpp"
#include "run/journal/erased_records.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/recorded_outcome.hpp"
#include "run/journal/replay_journal.hpp"
#include "run/journal/run_head.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/cancel_chain.hpp"
#include "run/runner/runner.hpp"
#include "run/runner/verify_replay.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/step_context.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/state_patch.hpp"
#include "run_core/step/step.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using run_core::JournalKey;
using run_core::RunError;
using run_core::SchedulerState;
using run_core::step::Command;
using run_core::step::EventIn;

// A "cancel" of two strings (who, why) in a stored or replayed state.
std::optional<EventIn::Cancel> cancel_of(const Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find("cancel");
  if (it == state.end() || !it->is_array() || it->size() < 2) return std::nullopt;
  if (!(*it)[0].is_string() || !(*it)[1].is_string()) return std::nullopt;
  return EventIn::Cancel{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
}

bool records_cancel(const Json& state) {
  if (!state.is_object()) return false;
  auto it = state.find("cancel");
  return it != state.end() && !it->is_null();
}

bool phase_is_idle(const Json& state) {
  if (!state.is_object()) return false;
  auto it = state.find("phase");
  return it != state.end() && it->is_string() && it->get<std::string>() == "Idle";
}

bool finished_canceled(const Json& state) {
  if (!state.is_object()) return false;
  auto phase = state.find("phase");
  if (phase == state.end() || !phase->is_object()) return false;
  auto finished = phase->find("Finished");
  return finished != phase->end() && finished->is_object() && finished->contains("Canceled");
}

std::optional<std::uint64_t> uint_member(const Json& state, std::string_view key) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find(key);
  if (it == state.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool events_cancel(const std::vector<EventIn>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const EventIn& e) { return std::holds_alternative<EventIn::Cancel>(e.value); });
}

// Whether a batch hands the machine answers or results the journal holds.
bool events_answer(const std::vector<EventIn>& events) {
  return std::any_of(events.begin(), events.end(), [](const EventIn& e) {
    return std::holds_alternative<EventIn::AskAnswered>(e.value) || std::holds_alternative<EventIn::EffectDone>(e.value);
  });
}

constexpr std::string_view kAwaitsResume =
    "run awaits its resume to take the answers or results journaled after its newest checkpoint — verified up to "
    "that checkpoint";

// Whether the replay goes on with another iteration or has its last verdict.
enum class Flow { Next, Stop };

class Verification {
 public:
  Verification(const run_core::step::StepEnv& env, const manifest::RunManifest& manifest,
               const journal::ReplayJournal& journal)
      : env_(env),
        manifest_(manifest),
        journal_(journal),
        rows_(journal.view.checkpoints),
        states_(journal.view.checkpoints) {}

  RunResult<VerifyReport> run(std::string_view run_id, std::size_t max_iterations) {
    if (rows_.empty()) {
      add(0, "no checkpoints — nothing to verify", false);
      return done();
    }
    KELNO_TRY(const Flow start, manifest_.fork_of ? start_from_fork_seed() : start_fresh(run_id));
    if (start == Flow::Stop) return done();
    for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
      KELNO_TRY(const Flow flow, iterate());
      if (unfit_) return std::unexpected(std::move(*unfit_));
      if (flow == Flow::Stop) return done();
    }
    add(state_.superstep, "replay did not terminate", false);
    return done();
  }

 private:
  struct IdleCancel {
    std::size_t row = 0;
    std::uint64_t clock = 0;
    EventIn::Cancel cancel;
  };
  struct Walk {
    std::vector<EventIn> results;
    std::optional<JournalKey> pending;
    std::optional<std::pair<std::size_t, std::uint64_t>> resume;
    std::optional<IdleCancel> idle_cancel;
    bool asks = false;
    bool diverged = false;
  };
  // The last row that matched a replayed checkpoint, and that form's id.
  struct Matched {
    std::size_t row = 0;
    std::uint64_t form = 0;
  };
  // What an iteration began with, so that it can be redone; the state and
  // events are copied only when a redo can happen.
  struct Remembered {
    std::optional<SchedulerState> state;
    std::vector<EventIn> events;
    std::size_t steps = 0;
    std::size_t cursor = 0;
    std::uint64_t superstep = 0;
    std::optional<Matched> matched;
  };

  // A fresh run starts from the plan with its input at row 0's clock.
  RunResult<Flow> start_fresh(std::string_view run_id) {
    state_ = SchedulerState::make(run_id, *env_.plan);
    events_ = {EventIn::Clock{rows_[0].decisions.clock_open_ms}, EventIn::Start{manifest_.input}};
    return Flow::Next;
  }

  // A fork starts from its seed, row 0; a fork that never ran has only it.
  RunResult<Flow> start_from_fork_seed() {
    auto seed = run_core::read_scheduler_state(stored(0));
    if (unfit_) return std::unexpected(std::move(*unfit_));
    if (!seed) return std::unexpected(RunError::manifest_mismatch("fork seed checkpoint: " + seed.error().to_string()));
    KELNO_TRY_VOID(seed->check_fits(*env_.plan));
    state_ = std::move(*seed);
    if (rows_.size() == 1) {
      add(state_.superstep,
          "fork seed checkpoint " + rows_[0].hash.to_hex() + " chains to base " + manifest_.fork_of->base_checkpoint +
              " — the fork has not executed yet",
          true);
      return Flow::Stop;
    }
    cursor_ = 1;
    events_ = {EventIn::Clock{rows_[1].decisions.clock_open_ms}};
    return Flow::Next;
  }

  // One step of the machine and what its commands lead to, in this order.
  RunResult<Flow> iterate() {
    Remembered before{std::nullopt, {}, report_.steps.size(), cursor_, state_.superstep, matched_};
    if (may_be_redone()) {
      before.state = state_;
      before.events = events_;
    }
    const std::vector<Command> commands = step();
    Walk walk;
    if (!this->walk(commands, walk)) {
      // The run was canceled in this iteration's batch (a drain folds an
      // answer and the cancel into one), so its checkpoint records the
      // cancel the replay lacked.
      if (walk.diverged && before.state) return redo_with_cancel(std::move(before));
      return Flow::Stop;
    }
    if (walk.resume) return resume_at(*walk.resume);
    if (walk.idle_cancel) return cancel_while_idle(*walk.idle_cancel);
    if (walk.pending) return effect_without_result(*walk.pending, std::move(before));
    if (std::holds_alternative<run_core::Phase::Finished>(state_.phase.value)) return compare_terminal();
    if (!walk.results.empty()) return feed_results(std::move(walk.results));
    if (walk.asks) return answer_asks();
    return next_row();
  }

  // The run was canceled in this iteration (while one of its effects was in
  // flight, or in the batch that answered its asks) when the row at the
  // cursor carries a cancel these events lack.
  bool may_be_redone() {
    return !state_.cancel && cursor_ < rows_.size() && cancel_of(stored(cursor_)) && !events_cancel(events_);
  }

  std::vector<Command> step() {
    answered_ = events_answer(events_);
    auto [next, commands] = run_core::step::step(env_, std::move(state_), events_, forms_);
    state_ = std::move(next);
    events_.clear();
    return std::move(commands);
  }

  // False when the replay ends inside the walk (a divergence or a
  // checkpoint the journal lacks).
  bool walk(const std::vector<Command>& commands, Walk& walk) {
    for (const Command& command : commands) {
      if (std::holds_alternative<Command::RaiseAsks>(command.value)) {
        walk.asks = true;
      } else if (const auto* d = std::get_if<Command::Dispatch>(&command.value)) {
        auto entry = journal_.entries.find(d->key);
        if (entry == journal_.entries.end() || !entry->second) {
          walk.pending = d->key;
          return true;  // the rest of this iteration's commands are dropped
        }
        walk.results.push_back(EventIn::EffectDone{d->key, entry->second->read()});
      } else if (const auto* cp = std::get_if<Command::Checkpoint>(&command.value)) {
        if (!match_checkpoint(*cp, walk)) return false;
      }
    }
    return true;
  }

  // The replayed checkpoint against the row at the cursor; the next row
  // tells whether the run was resumed or canceled while idle after it.
  bool match_checkpoint(const Command::Checkpoint& cp, Walk& walk) {
    if (cursor_ >= rows_.size()) {
      // Answers or results journaled after the newest checkpoint (an ask
      // answered, or a drive stopped after its effects' results) are the
      // next leg's to take: the run awaits its resume.
      if (answered_) {
        add(rows_.back().superstep, std::string(kAwaitsResume), true);
      } else {
        add(cp.superstep, "replay produced a checkpoint the journal lacks", false);
      }
      return false;
    }
    const journal::CheckpointRow& row = rows_[cursor_];
    const Json& row_state = stored(cursor_);
    const Json& replayed = *cp.form.state;
    if (row.superstep != cp.superstep || !same_state(cursor_, row_state, cp.form)) {
      add(cp.superstep,
          "checkpoint " + row.hash.to_hex() + " DIVERGES from replay (RUN-E009): " + diff_fields(row_state, replayed),
          false);
      walk.diverged = true;
      return false;
    }
    matched_ = Matched{cursor_, cp.form.id};
    add(cp.superstep, "checkpoint " + row.hash.to_hex() + " journal-consistent", true);
    if (cursor_ + 1 < rows_.size()) {
      const journal::CheckpointRow& next = rows_[cursor_ + 1];
      if (next.decisions.resumed_at) {
        walk.resume = std::pair{cursor_, *next.decisions.resumed_at};
      } else if (next.superstep == cp.superstep && phase_is_idle(replayed) && !records_cancel(replayed)) {
        const Json& next_state = stored(cursor_ + 1);
        if (finished_canceled(next_state)) {
          auto cancel = cancel_of(next_state);
          auto at = uint_member(next_state, "clock_ms");
          if (cancel && at) walk.idle_cancel = IdleCancel{cursor_, *at, std::move(*cancel)};
        }
      }
    }
    cursor_ += 1;
    return true;
  }

  // The stored state of row `index` against a replayed form. A row stored as
  // the patch from the row before it, when that row matched the form this
  // form's patch is from, matches when the two patches are the same: both
  // then rebuild the same state from the same one. Otherwise, and when the
  // patches differ, the states are compared whole.
  bool same_state(std::size_t index, const Json& stored_state, const run_core::StateForm& form) const {
    const journal::CheckpointRow& row = rows_[index];
    const bool follows = form.patch && row.patch && index > 0 && row.base == index - 1 && matched_ &&
                         matched_->row == index - 1 && matched_->form == form.patch_of;
    if (follows && run_core::same_json(row.stored, *form.patch)) return true;
    return stored_state == *form.state;
  }

  // The run was resumed after the matched row: go on from its stored state.
  RunResult<Flow> resume_at(const std::pair<std::size_t, std::uint64_t>& resume) {
    KELNO_TRY(state_, row_state(resume.first));
    events_ = {EventIn::Resumed{}, EventIn::Clock{resume.second}};
    return Flow::Next;
  }

  // The run was canceled while idle after the matched row.
  RunResult<Flow> cancel_while_idle(const IdleCancel& idle) {
    KELNO_TRY(state_, row_state(idle.row));
    events_ = {EventIn::Resumed{}, EventIn::Clock{idle.clock}, idle.cancel};
    return Flow::Next;
  }

  // An effect the journal holds no result for: canceled while in flight
  // (the iteration is redone with the cancel), paused, or unverifiable.
  RunResult<Flow> effect_without_result(const JournalKey& pending, Remembered before) {
    // Canceled while the effect was in flight: the live run had the
    // cancel in this batch and never waited for the result.
    if (before.state) return redo_with_cancel(std::move(before));
    if (cursor_ >= rows_.size() && journal_.view.pauses.paused) {
      const std::uint64_t prior = state_.superstep > 0 ? state_.superstep - 1 : 0;
      add(std::max(prior, before.superstep), "run is paused by its host — verified up to the pause", true);
      return Flow::Stop;
    }
    add(state_.superstep,
        "effect " + pending.tool_call_id() + " has no journaled result — not verifiable past this point", false);
    return Flow::Stop;
  }

  // The iteration again from what it began with, the cancel the row at the
  // cursor carries added to its batch; what it reported is taken back.
  Flow redo_with_cancel(Remembered before) {
    state_ = std::move(*before.state);
    report_.steps.resize(before.steps);
    cursor_ = before.cursor;
    matched_ = before.matched;
    events_ = std::move(before.events);
    events_.push_back(*cancel_of(stored(cursor_)));
    return Flow::Next;
  }

  // A finished replay: its state against the terminal row, when one is left.
  RunResult<Flow> compare_terminal() {
    if (cursor_ >= rows_.size()) return Flow::Stop;
    const journal::CheckpointRow& row = rows_[cursor_];
    bool same = stored(cursor_) == run_core::scheduler_state_to_json(state_);
    if (!same) {
      KELNO_TRY(const std::optional<Json> later, ended_by_a_later_leg());
      same = later && stored(cursor_) == *later;
    }
    if (same)
      add(state_.superstep, "terminal checkpoint " + row.hash.to_hex() + " journal-consistent", true);
    else
      add(state_.superstep, "terminal checkpoint " + row.hash.to_hex() + " DIVERGES from replay (RUN-E009)", false);
    // Nothing drives a finished run: a checkpoint after its end is a second
    // history of the run.
    if (const std::size_t after = rows_.size() - cursor_ - 1; after > 0) {
      add(state_.superstep,
          std::to_string(after) + " checkpoint(s) stored after the terminal checkpoint " + row.hash.to_hex() +
              ": the run ended more than once (RUN-E009)",
          false);
    }
    return Flow::Stop;
  }

  // The end as the next leg writes it from the checkpoint before it: a drive
  // that closed the superstep on a state that decides the end (a cancel,
  // a failure, a budget used up, the plan done) and was cut short before it
  // wrote the end leaves that checkpoint newest, and the next resume or
  // cancel's drain ends the run from it at its first step, resumed while
  // idle, at its own clock. None when the row before the end is not such
  // a checkpoint, or a resume from it does not end the run.
  RunResult<std::optional<Json>> ended_by_a_later_leg() {
    if (!matched_ || matched_->row + 1 != cursor_) return std::optional<Json>();
    const std::size_t before = matched_->row;
    if (!phase_is_idle(stored(before)) || rows_[before].superstep != rows_[cursor_].superstep)
      return std::optional<Json>();
    KELNO_TRY(SchedulerState resumed, row_state(before));
    const std::vector<EventIn> events = {EventIn::Resumed{}, EventIn::Clock{rows_[cursor_].decisions.clock_open_ms}};
    run_core::CheckpointForms forms;
    auto [ended, commands] = run_core::step::step(env_, std::move(resumed), events, forms);
    if (!std::holds_alternative<run_core::Phase::Finished>(ended.phase.value)) return std::optional<Json>();
    return std::optional(run_core::scheduler_state_to_json(ended));
  }

  // The journaled results go back in, with a cancel the next row carries.
  Flow feed_results(std::vector<EventIn> results) {
    events_.push_back(EventIn::Clock{clock()});
    for (EventIn& r : results) events_.push_back(std::move(r));
    if (!state_.cancel && cursor_ < rows_.size()) {
      if (auto cancel = cancel_of(stored(cursor_))) events_.push_back(std::move(*cancel));
    }
    inbox();
    return Flow::Next;
  }

  // Asks were raised: answer those the journal answered, else the run is
  // parked (or was canceled while parked).
  Flow answer_asks() {
    const std::uint64_t now = clock();
    bool answered = false;
    for (const auto& [id, pending] : state_.pending_asks) {
      const bool subgraph =
          pending.node_idx < env_.executors.size() &&
          std::holds_alternative<run_core::NodeExecutor::Subgraph>(env_.executors[pending.node_idx].value);
      auto entry = journal_.entries.find(pending.key);
      if (subgraph) {
        if (entry != journal_.entries.end()) {
          events_.push_back(EventIn::Redispatch{id});
          answered = true;
        }
      } else if (entry != journal_.entries.end() && entry->second) {
        if (!answered) events_.push_back(EventIn::Clock{now});
        events_.push_back(EventIn::AskAnswered{id, entry->second->read()});
        answered = true;
      }
    }
    inbox();
    if (answered) return Flow::Next;
    const std::size_t trailing = rows_.size() - cursor_;
    if (trailing == 0) {
      add(state_.superstep, "run is parked awaiting a response — verified up to the park", true);
      return Flow::Stop;
    }
    if (!state_.cancel) {
      if (auto cancel = cancel_of(stored(cursor_))) {
        events_.push_back(EventIn::Clock{now});
        events_.push_back(std::move(*cancel));
        return Flow::Next;
      }
    }
    add(state_.superstep,
        "run is parked awaiting a response — verified up to the park; " + std::to_string(trailing) +
            " trailing checkpoint(s) NOT verified",
        false);
    return Flow::Stop;
  }

  // Nothing else to do: the next row's clock opens the next superstep.
  Flow next_row() {
    if (cursor_ >= rows_.size()) return Flow::Stop;
    events_.push_back(EventIn::Clock{rows_[cursor_].decisions.clock_open_ms});
    return Flow::Next;
  }

  RunResult<SchedulerState> row_state(std::size_t index) {
    const Json& stored_state = stored(index);
    if (unfit_) return std::unexpected(std::move(*unfit_));
    auto state = run_core::read_scheduler_state(stored_state);
    if (!state) {
      return std::unexpected(RunError::manifest_mismatch("checkpoint " + std::to_string(index) +
                                                         " state: " + state.error().to_string()));
    }
    KELNO_TRY_VOID(state->check_fits(*env_.plan));
    return std::move(*state);
  }

  std::uint64_t clock() const {
    return cursor_ < rows_.size() ? rows_[cursor_].decisions.clock_close_ms : state_.clock_ms;
  }

  // Steering inputs the state has not seen, up to what the row at the
  // cursor had seen.
  void inbox() {
    std::uint64_t bound = 0;
    if (cursor_ < rows_.size()) bound = uint_member(stored(cursor_), "inputs_seen").value_or(0);
    const std::vector<Json>& inputs = journal_.view.inputs;
    const std::uint64_t end = std::min<std::uint64_t>(bound, inputs.size());
    for (std::uint64_t i = state_.inputs_seen; i < end; ++i) events_.push_back(EventIn::Inbox{inputs[i]});
  }

  // The stored state of a row, rebuilt by the walk (valid until the next
  // call); a patch that does not fit is kept as the call's error and reads
  // as null meanwhile.
  const Json& stored(std::size_t row) {
    static const Json kNone;
    auto state = states_.at(row);
    if (state) return **state;
    if (!unfit_) unfit_ = RunError::manifest_mismatch("checkpoint " + std::to_string(row) + " state: " +
                                                      state.error().to_string());
    return kNone;
  }

  void add(std::uint64_t superstep, std::string verdict, bool ok) {
    report_.steps.push_back(VerifyStep{superstep, std::move(verdict), ok});
  }

  VerifyReport done() {
    report_.verified = !report_.steps.empty() &&
                       std::all_of(report_.steps.begin(), report_.steps.end(), [](const VerifyStep& s) { return s.ok; });
    return std::move(report_);
  }

  const run_core::step::StepEnv& env_;
  const manifest::RunManifest& manifest_;
  const journal::ReplayJournal& journal_;
  const std::vector<journal::CheckpointRow>& rows_;
  journal::CheckpointStates states_;
  std::optional<RunError> unfit_;
  SchedulerState state_;
  run_core::CheckpointForms forms_;
  std::optional<Matched> matched_;
  std::vector<EventIn> events_;
  // The last step was handed answers or results from the journal.
  bool answered_ = false;
  std::size_t cursor_ = 0;
  VerifyReport report_;
};

std::string side(const Json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? std::string("∅") : core::write_sorted(*it);
}

// What an inspection shows (the head the newest checkpoint carries, moved
// on by the records after it) must be what the whole journal folds to; a
// head that is not fails the verification with a step of its own. The
// whole journal is the view the replay read, `shown` read with it under
// one store lock, so that both see the same records.
RunResult<void> check_head(const journal::ReplayJournal& journal, const journal::RunHead& shown,
                           VerifyReport& report) {
  auto whole = journal::view_head(journal.view, journal.entries.size());
  if (!whole) return std::unexpected(err_run(whole.error()));
  const std::string difference = journal::head_difference(shown, *whole);
  if (difference.empty()) return {};
  report.steps.push_back(VerifyStep{whole->newest_superstep,
                                    "the head an inspection shows disagrees with the journal: " + difference, false});
  report.verified = false;
  return {};
}

// A journal whose checkpoint records a cancel holds its marker: the
// marker is what canceled the run, so a journal that lacks it had a
// machinery record erased (a forget of the marker), and replaying the rest
// cannot vouch for it.
RunResult<void> check_cancel_marker(const journal::JournalView& view, bool marker_found, VerifyReport& report) {
  if (marker_found || view.checkpoints.empty()) return {};
  auto newest = view.newest_state();
  if (!newest) return std::unexpected(err_run(newest.error()));
  auto cancel = cancel_of(*newest);
  if (!cancel) return {};
  report.steps.push_back(VerifyStep{view.checkpoints.back().superstep,
                                    "the journal records a cancel by " + cancel->by +
                                        " whose marker is no longer stored: a record of the run was erased",
                                    false});
  report.verified = false;
  return {};
}

// The run's records an audited erasure removed, each a failed step naming
// what it was: replaying what is left cannot vouch for a journal one of
// whose records is gone, however consistent the rest is.
void report_erasures(std::uint64_t superstep, const std::vector<journal::ErasedRecord>& erased,
                     VerifyReport& report) {
  if (erased.empty()) return;
  for (const journal::ErasedRecord& e : erased) {
    report.steps.push_back(VerifyStep{superstep,
                                      "the journal lacks " + e.what + " " + e.hash + ", erased by " + e.by + " (" +
                                          e.verb + "): a record of the run was erased",
                                      false});
  }
  report.verified = false;
}

// What one store-lock section reads for a verification: the whole journal,
// the head an inspection shows, and what erasures took from the journal. A
// journal that no longer reads because an erasure took a record another
// depends on (a checkpoint a later one patches) is `unreadable`: the
// erasures are the report.
struct JournalRead {
  journal::ReplayJournal journal;
  journal::RunHead shown;
  std::vector<journal::ErasedRecord> erased;
  std::optional<core::KelnoError> unreadable;
  std::optional<std::string> outcome;  // what the run's outcome record says
  std::uint64_t outcomes = 0;          // how many outcome records the run has
};

// A run its outcome record says finished awaits no resume: a journal that
// ends before its terminal checkpoint lacks a record of the run.
void check_ended_on_record(const std::optional<std::string>& outcome, VerifyReport& report) {
  if (!outcome || report.steps.empty() || report.steps.back().verdict != kAwaitsResume) return;
  report.steps.push_back(VerifyStep{report.steps.back().superstep,
                                    "the run's outcome record says it finished (" + *outcome +
                                        "), yet its journal ends before its terminal checkpoint: a record of the "
                                        "run is missing",
                                    false});
  report.verified = false;
}

// A run has one history: its checkpoints form one chain and it ended at
// most once. The replay follows one path through the rows and could match a
// journal that also holds a second, so each is checked on its own.
void check_one_history(const journal::JournalView& view, std::uint64_t outcomes, VerifyReport& report) {
  for (journal::ChainBreak& broken : journal::chain_breaks(view)) {
    report.steps.push_back(VerifyStep{broken.superstep, std::move(broken.what), false});
    report.verified = false;
  }
  if (outcomes <= 1) return;
  const std::uint64_t last = view.checkpoints.empty() ? 0 : view.checkpoints.back().superstep;
  report.steps.push_back(VerifyStep{last,
                                    "the run has " + std::to_string(outcomes) +
                                        " outcome records: it ended more than once (RUN-E009)",
                                    false});
  report.verified = false;
}

core::Result<JournalRead> read_for_verify(store::Kelno& s, std::string_view ns, std::string_view run_id) {
  JournalRead read;
  KELNO_TRY(read.erased, journal::erased_records(s, run_id));
  auto whole = journal::load_for_replay(s, ns, run_id);
  auto shown = whole ? journal::run_head(s, ns, run_id) : std::unexpected(whole.error());
  if (!whole || !shown) {
    core::KelnoError error = whole ? shown.error() : whole.error();
    if (read.erased.empty()) return std::unexpected(std::move(error));
    read.unreadable = std::move(error);
    return read;
  }
  read.journal = std::move(*whole);
  read.shown = std::move(*shown);
  KELNO_TRY(read.outcome, journal::recorded_outcome(s, run_id));
  KELNO_TRY(read.outcomes, journal::outcome_records(s, run_id));
  return read;
}

}  // namespace

std::string diff_fields(const Json& stored, const Json& replayed) {
  if (!stored.is_object() || !replayed.is_object()) return "state shape differs";
  std::string out;
  auto line = [&](const std::string& key) {
    if (!out.empty()) out += "; ";
    out += key + ": stored=" + side(stored, key) + " replayed=" + side(replayed, key);
  };
  for (const auto& [key, value] : stored.items()) {
    auto other = replayed.find(key);
    if (other == replayed.end() || *other != value) line(key);
  }
  for (const auto& [key, value] : replayed.items()) {
    if (!stored.contains(key)) line(key);
  }
  return out;
}

RunResult<VerifyReport> verify_journal(const run_core::step::StepEnv& env, const manifest::RunManifest& manifest,
                                       const journal::ReplayJournal& journal, std::string_view run_id,
                                       std::size_t max_iterations) {
  return Verification(env, manifest, journal).run(run_id, max_iterations);
}

RunResult<VerifyReport> Runner::verify(std::string_view run_id) const {
  KELNO_TRY(auto verified, verify_counting_results(run_id));
  return std::move(verified.first);
}

RunResult<std::pair<VerifyReport, std::uint64_t>> Runner::verify_counting_results(std::string_view run_id) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::Read));
  KELNO_TRY(manifest::RunManifest m, load_own_manifest(run_id));
  auto plan_hash = core::Hash::from_hex(m.plan_hash);
  if (!plan_hash) return std::unexpected(RunError::manifest_mismatch("bad plan hash"));
  KELNO_TRY(run_core::PlanGraph plan, load_plan(*plan_hash));
  auto read = facade_->with_store([&](store::Kelno& s) { return read_for_verify(s, ns_, run_id); });
  if (!read) return std::unexpected(err_run(read.error()));
  if (read->unreadable) {
    VerifyReport report;
    report_erasures(0, read->erased, report);
    report.steps.push_back(VerifyStep{0, "the journal does not read: " + read->unreadable->to_string(), false});
    return std::pair{std::move(report), std::uint64_t{0}};
  }
  const journal::ReplayJournal& journal = read->journal;
  const journal::JournalView& view = journal.view;
  KELNO_TRY(shadow::ArgSchemas schemas, shadow::arg_schemas_for(*facade_, m.pinned));
  KELNO_TRY(shadow::DecideContext context, shadow::decide_context_for(*facade_, m));
  const run_core::step::StepEnv env = step_env_for(plan, m, std::move(schemas), context);
  KELNO_TRY(VerifyReport report, verify_journal(env, m, journal, run_id));
  check_ended_on_record(read->outcome, report);
  check_one_history(view, read->outcomes, report);
  KELNO_TRY_VOID(check_head(journal, read->shown, report));
  const std::uint64_t last_superstep = view.checkpoints.empty() ? 0 : view.checkpoints.back().superstep;
  report_erasures(last_superstep, read->erased, report);
  if (auto lost = lost_parent_effect(*facade_, ns_, run_id)) {
    report.steps.push_back(VerifyStep{last_superstep, std::move(*lost), false});
    report.verified = false;
  }
  KELNO_TRY_VOID(check_cancel_marker(view, cancel_marker(*facade_, ns_, run_id).has_value(), report));
  return std::pair{std::move(report), journal.results()};
}

}  // namespace kelno::run::runner
