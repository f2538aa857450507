#pragma once
// A small run driver for journal and replay tests: it resolves and stores a
// run's manifest, steps the step machine and journals every intent, result,
// checkpoint, steering message and pause the way the drive loop does, with
// tools answered by a test function and a clock that advances a second per
// reading. Steering and pausing go through the journal, so replay sees
// exactly what a driven run leaves behind. Checkpoints are journaled whole
// (the form every run had before patched checkpoints) unless the driver is
// switched to the drive loop's patched form, also midway through a run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/run_records.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/locked_run.hpp"
#include "run/step_context.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/step.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::testing {

using core::Json;
using run_core::EffectOutcome;
using run_core::JournalKey;
using run_core::SchedulerState;
using run_core::step::Command;
using run_core::step::EventIn;

// One memory file behind a facade, with helpers to store tools and plans in
// the run namespace "team".
class Memory {
 public:
  Memory() : facade(cal::KelnoFacade::with_session(dir.open("m.db"), "team", "runner")) {}

  template <class F>
  auto with(F&& f) const {
    return facade->with_store(std::forward<F>(f));
  }

  core::Hash add(const core::AddableDyn& grain) const {
    auto h = with([&](store::Kelno& s) { return store::add(s, grain); });
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : core::Hash(core::Hash::Bytes{});
  }

  // A tool definition the manifest pins by name.
  core::Hash tool(std::string name, std::function<void(core::Tool&)> edit = {}) const {
    core::Tool t(std::move(name));
    t.kind = core::ToolKind::Definition;
    t.common().namespace_ = "team";
    t.common().created_at = 100;
    if (edit) edit(t);
    return add(t);
  }

  core::Hash plan(core::Workflow wf) const {
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  cal::testing_support::MemoryDir dir;
  std::shared_ptr<cal::KelnoFacade> facade;
};

inline core::Workflow chain(std::vector<std::string> nodes) {
  core::Workflow wf(nodes);
  for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
  return wf;
}

inline EffectOutcome ok(Json value, std::uint64_t in = 0, std::uint64_t out = 0, std::uint64_t micros = 0) {
  EffectOutcome o = EffectOutcome::Success{std::move(value), {0, in, out, micros}};
  std::get<EffectOutcome::Success>(o.value).usage.journal_bytes = journal::outcome_journal_bytes(o);
  return o;
}

// Crashed: a tool never answered, so its intent stays without a result.
enum class Stop { Finished, Parked, Paused, Crashed };

class Driver {
 public:
  // No outcome stands for a crash while the tool ran.
  using ToolFn = std::function<std::optional<EffectOutcome>(Driver&, const JournalKey&, const Json& input)>;

  Driver(const Memory& memory, std::string run_id, core::Hash plan_hash, ToolFn tools, Json input = Json::object())
      : memory_(memory), run_id_(std::move(run_id)), plan_hash_(plan_hash), tools_(std::move(tools)),
        input_(std::move(input)) {}

  // Resolves and stores the manifest without driving.
  void pin() {
    auto grain = memory_.with([&](store::Kelno& s) { return store::get(s, plan_hash_); });
    ASSERT_TRUE(grain) << grain.error().to_string();
    auto wf = core::to_workflow(*grain);
    ASSERT_TRUE(wf);
    auto plan = run_core::PlanGraph::build(*wf);
    ASSERT_TRUE(plan) << plan.error().to_string();
    plan_ = std::make_unique<run_core::PlanGraph>(std::move(*plan));
    manifest::ResolveArgs args{"team", run_id_, plan_hash_, plan_.get(), "agent:me", {}, std::nullopt, input_, false};
    auto m = locked_run(*memory_.facade, [&](store::Kelno& s) { return manifest::resolve(s, args); });
    ASSERT_TRUE(m) << m.error().to_string();
    manifest_ = std::move(*m);
    auto stored = memory_.with(
        [&](store::Kelno& s) { return manifest::persist_with_input(manifest_, s, "team", std::nullopt); });
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto schemas = shadow::arg_schemas_for(*memory_.facade, manifest_.pinned);
    ASSERT_TRUE(schemas);
    env_ = step_env_for(*plan_, manifest_, std::move(*schemas), {});
    state_ = SchedulerState::make(run_id_, *plan_);
  }

  Stop start() {
    pin();
    const std::uint64_t t = now();
    return drive({EventIn::Clock{t}, EventIn::Start{input_}});
  }

  // Journals the answer to a client ask and drives on.
  Stop respond(const std::string& tool_call_id, const EffectOutcome& outcome) {
    const JournalKey key = state_.pending_asks.at(tool_call_id).key;
    write_result(key, outcome);
    const std::uint64_t t = now();
    return drive({EventIn::Clock{t}, EventIn::AskAnswered{tool_call_id, outcome}});
  }

  // Drives a subgraph node again whose child had parked.
  Stop redispatch(const std::string& tool_call_id) {
    const std::uint64_t t = now();
    return drive({EventIn::Clock{t}, EventIn::Redispatch{tool_call_id}});
  }

  void input(const std::string& text) {
    ASSERT_TRUE(memory_.with([&](store::Kelno& s) {
      return journal::write_input(s, "team", run_id_, text, static_cast<std::int64_t>(now()), "user:ann");
    }));
  }

  // Marks the run canceled; the next iteration hands the cancel to the step
  // machine, as the drive loop does with a cancel marker.
  void cancel(std::string by, std::string reason) { cancel_ = std::pair{std::move(by), std::move(reason)}; }

  void request_pause(const std::string& reason) {
    ASSERT_TRUE(memory_.with([&](store::Kelno& s) {
      return journal::write_pause_request(s, "team", run_id_, reason, pauses_.requests,
                                          static_cast<std::int64_t>(now()), "user:ann");
    }));
  }

  // Releases an applied pause and drives on from the boundary.
  Stop resume() {
    const std::string request = pauses_.open->request;
    const std::uint64_t t = now();
    EXPECT_TRUE(memory_.with([&](store::Kelno& s) {
      return journal::write_pause_released(s, "team", run_id_, request, static_cast<std::int64_t>(t), "runner");
    }));
    pauses_.apply(journal::PauseEvent::Released{request, "runner", static_cast<std::int64_t>(t)});
    return drive({EventIn::Resumed{}, EventIn::Clock{t}});
  }

  // From here on checkpoints and intents are written as the drive loop
  // writes them, continuing after those already journaled.
  void write_patched() {
    auto v = memory_.with([&](store::Kelno& s) { return journal::load(s, "team", run_id_); });
    ASSERT_TRUE(v) << v.error().to_string();
    auto chain = journal::CheckpointChain::after(*v);
    ASSERT_TRUE(chain) << chain.error().to_string();
    patched_ = std::move(*chain);
  }

  // Steps with the checkpoint forms kept from one step to the next, and
  // hands the patched checkpoints their forms, as the runner's drive does.
  void step_with_forms() { forms_.emplace(); }

  std::uint64_t now() { return clock_ += 1000; }
  const SchedulerState& state() const { return state_; }
  const manifest::RunManifest& manifest() const { return manifest_; }
  const run_core::step::StepEnv& env() const { return env_; }
  std::size_t checkpoints() const { return checkpoints_; }

 private:
  bool open() const { return std::holds_alternative<run_core::Phase::Open>(state_.phase.value); }
  bool pause_pending() const { return pauses_.open && !pauses_.paused; }

  void write_result(const JournalKey& key, const EffectOutcome& outcome) {
    const NodeExecutor& executor = env_.executors[node_index(key.node)];
    core::Tool result = journal::result_tool("team", run_id_, plan_hash_, key, executor, outcome, state_.superstep,
                                             static_cast<std::int64_t>(now()), "agent:me");
    const core::Hash intent = intents_.at(key);
    EXPECT_TRUE(memory_.with([&](store::Kelno& s) { return journal::write_result(s, intent, result); }));
  }

  void write_checkpoint(const run_core::StateForm& form, const run_core::DecisionRecord& record, std::int64_t at) {
    if (!patched_ || !forms_) return write_checkpoint(*form.state, record, at);
    auto h = memory_.with(
        [&](store::Kelno& s) { return patched_->write(s, "team", run_id_, form, record, at, "agent:me"); });
    ASSERT_TRUE(h) << h.error().to_string();
    last_checkpoint_ = *h;
    ++checkpoints_;
  }

  void write_checkpoint(const Json& state, const run_core::DecisionRecord& record, std::int64_t at) {
    auto h = memory_.with([&](store::Kelno& s) {
      return patched_ ? patched_->write(s, "team", run_id_, state, record, at, "agent:me")
                      : journal::write_checkpoint(s, "team", run_id_, state, record, at, last_checkpoint_, "agent:me");
    });
    ASSERT_TRUE(h) << h.error().to_string();
    last_checkpoint_ = *h;
    ++checkpoints_;
  }

  std::size_t node_index(const std::string& node) const {
    for (std::size_t i = 0; i < plan_->nodes.size(); ++i)
      if (plan_->nodes[i] == node) return i;
    ADD_FAILURE() << "no node " << node;
    return 0;
  }

  // GCC 12 reports the move of an event's JSON value into the queue as
  // reading uninitialized members (a false positive of its flow analysis,
  // seen only in some unity batches of the tests).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  Stop drive(std::vector<EventIn> events) {
    for (int guard = 0; guard < 1000; ++guard) {
      if (cancel_ && !state_.cancel) {
        events.push_back(EventIn::Clock{now()});
        events.push_back(EventIn::Cancel{cancel_->first, cancel_->second});
      }
      auto poll = memory_.with([&](store::Kelno& s) { return journal::poll_run(s, "team", run_id_, cursor_); });
      EXPECT_TRUE(poll);
      for (Json& message : poll->inputs) pending_inputs_.push_back(std::move(message));
      for (const journal::PauseEvent& e : poll->pauses) pauses_.apply(e);
      cursor_ = poll->cursor;
      if (open()) {
        for (Json& message : pending_inputs_) events.push_back(EventIn::Inbox{std::move(message)});
        pending_inputs_.clear();
      }
      if (pause_pending()) events.push_back(EventIn::PauseRequested{});

      auto [next, commands] = forms_ ? run_core::step::step(env_, std::move(state_), events, *forms_)
                                     : run_core::step::step(env_, std::move(state_), events);
      state_ = std::move(next);
      events.clear();
      std::vector<std::pair<JournalKey, EffectOutcome>> done;
      bool asks = false;
      bool finished = false;
      for (const Command& c : commands) {
        if (const auto* i = std::get_if<Command::Intent>(&c.value)) {
          // With the forms kept, as the drive does: the context tells when
          // the input is the last checkpoint's context unchanged.
          std::optional<Json> patch;
          if (patched_)
            patch = forms_ ? patched_->input_patch(*i->input, state_.context) : patched_->input_patch(*i->input);
          auto h = memory_.with([&](store::Kelno& s) {
            const auto at = static_cast<std::int64_t>(i->clock_ms);
            if (patch)
              return journal::write_intent_patched(s, "team", run_id_, plan_hash_, i->key, i->executor, *patch,
                                                   *patched_->last(), i->superstep, at, "agent:me");
            return journal::write_intent(s, "team", run_id_, plan_hash_, i->key, i->executor, *i->input, i->superstep,
                                         at, "agent:me");
          });
          EXPECT_TRUE(h);
          intents_.insert_or_assign(i->key, *h);
        } else if (const auto* d = std::get_if<Command::Dispatch>(&c.value)) {
          std::optional<EffectOutcome> outcome = tools_(*this, d->key, *d->input);
          if (!outcome) return Stop::Crashed;
          done.emplace_back(d->key, std::move(*outcome));
        } else if (std::holds_alternative<Command::RaiseAsks>(c.value)) {
          asks = true;
        } else if (const auto* cp = std::get_if<Command::Checkpoint>(&c.value)) {
          write_checkpoint(cp->form, cp->record, static_cast<std::int64_t>(now()));
        } else if (std::holds_alternative<Command::Finish>(c.value)) {
          finished = true;
        }
      }
      if (finished) {
        // The final checkpoint carries the terminal state.
        run_core::DecisionRecord record;
        record.superstep = state_.superstep;
        record.clock_open_ms = record.clock_close_ms = state_.clock_ms;
        write_checkpoint(run_core::scheduler_state_to_json(state_), record, static_cast<std::int64_t>(state_.clock_ms));
        return Stop::Finished;
      }
      if (!done.empty()) {
        for (const auto& [key, outcome] : done) write_result(key, outcome);
        events.push_back(EventIn::Clock{now()});
        for (auto& [key, outcome] : done) events.push_back(EventIn::EffectDone{key, std::move(outcome)});
        continue;
      }
      if (asks) return Stop::Parked;
      if (pause_pending() && std::holds_alternative<run_core::Phase::Idle>(state_.phase.value)) {
        const std::uint64_t t = now();
        const std::string request = pauses_.open->request;
        EXPECT_TRUE(memory_.with([&](store::Kelno& s) {
          return journal::write_pause_applied(s, "team", run_id_, request, state_.superstep,
                                              static_cast<std::int64_t>(t), "runner");
        }));
        pauses_.apply(journal::PauseEvent::Applied{request, state_.superstep, static_cast<std::int64_t>(t)});
        return Stop::Paused;
      }
      if (!state_.pending_asks.empty()) return Stop::Parked;
      ADD_FAILURE() << "the driver made no progress";
      return Stop::Parked;
    }
    ADD_FAILURE() << "the driver did not stop";
    return Stop::Parked;
  }
#pragma GCC diagnostic pop

  using NodeExecutor = run_core::NodeExecutor;

  const Memory& memory_;
  std::string run_id_;
  core::Hash plan_hash_;
  ToolFn tools_;
  Json input_;
  std::unique_ptr<run_core::PlanGraph> plan_;
  manifest::RunManifest manifest_;
  run_core::step::StepEnv env_;
  SchedulerState state_;
  std::map<JournalKey, core::Hash> intents_;
  std::optional<core::Hash> last_checkpoint_;
  std::optional<journal::CheckpointChain> patched_;
  std::optional<run_core::CheckpointForms> forms_;
  std::size_t checkpoints_ = 0;
  journal::PauseLog pauses_;
  std::int64_t cursor_ = 0;
  std::vector<Json> pending_inputs_;
  std::optional<std::pair<std::string, std::string>> cancel_;
  std::uint64_t clock_ = 1'000'000;
};

}  // namespace kelno::run::testing
