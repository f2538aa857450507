/*
 * Opens a store through a facade session for namespace "team", declares grains in it and hands out
 * evaluators that share that facade and one fixed clock. Because planting state, running a pass
 * and reading state back all go through the same facade, a test can prepare a trigger's row,
 * evaluate it and inspect what was left. The starter and poller are injected into the evaluator
 * and are null by default, which selects the paths that run without them. Store failures surface
 * as gtest expectations, so a helper still returns and the test goes on.
 */
#pragma once
// One memory behind a facade (namespace "team"), a fixed clock, and small
// stand-ins for the host's run starter and connector poller, so that passes
// can be driven and inspected without any process or network.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/grain/trigger.hpp"
#include "core/grain/workflow.hpp"
#include "store/edges/trigger_state.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "trigger/evaluator.hpp"

namespace kelno::trigger::testing {

using core::Json;

struct StartCall {
  std::string workflow;
  std::string run_id;
  Json input;
};

class RecordingStarter final : public RunStarter {
 public:
  // Answers Started unless `answer` says otherwise.
  std::function<StartOutcome(const StartCall&)> answer;
  std::vector<StartCall> calls;

  StartOutcome start(std::string_view workflow, std::string_view run_id, const Json& input) override {
    // Recorded before `answer` runs, so the answer receives the stored copy. The reference holds
    // only until `calls` grows again, so an answer must not start runs on this same starter and
    // then still read its argument.
    calls.push_back({std::string(workflow), std::string(run_id), input});
    return answer ? answer(calls.back()) : StartOutcome{Started{}};
  }

  // Answers Started unless `carry_answer` says otherwise.
  std::function<StartOutcome(const std::string& run_id)> carry_answer;
  std::vector<std::string> carried_on;

  StartOutcome carry_on(std::string_view run_id) override {
    carried_on.emplace_back(run_id);
    return carry_answer ? carry_answer(carried_on.back()) : StartOutcome{Started{}};
  }
};

class ScriptedPoller final : public ConnectorPoller {
 public:
  std::function<TriggerResult<PollResponse>(const store::TriggerState&)> reply;
  // Mutable because the interface's poll is const.
  mutable int polls = 0;

  TriggerResult<PollResponse> poll(const Evaluator&, std::string_view, const core::Trigger&,
                                   const store::TriggerState& state, std::uint64_t) const override {
    ++polls;
    // `reply` has no default: calling it unset throws std::bad_function_call, so set it before the
    // pass.
    return reply(state);
  }
};

class Memory {
 public:
  Memory() : facade(cal::KelnoFacade::with_session(dir.open("m.db"), "team", "tester")) {}

  core::Hash add(const core::AddableDyn& grain) const {
    auto h = facade->with_store([&](store::Kelno& s) { return store::add(s, grain); });
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : core::Hash(core::Hash::Bytes{});
  }

  // Stored on first use and cached, so the triggers of one Memory share a workflow address. The
  // cache is written here, which is why this and trigger() are not const.
  std::string workflow() {
    if (!workflow_) {
      core::Workflow wf({"step"});
      wf.common().namespace_ = "team";
      wf.common().created_at = 1;
      workflow_ = add(wf).to_hex();
    }
    return *workflow_;
  }

  core::Trigger trigger(core::TriggerKind kind) {
    core::Trigger t(kind, workflow());
    t.common().namespace_ = "team";
    return t;
  }

  std::string declare(const core::Trigger& t) const { return add(t).to_hex(); }

  std::string supersede(const std::string& old, core::Trigger next) const {
    auto old_hash = core::Hash::from_hex(old);
    auto h = facade->with_store([&](store::Kelno& s) { return store::supersede(s, *old_hash, next); });
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->to_hex() : std::string();
  }

  // The outer result tells whether the read worked, the inner optional whether a row exists; both
  // absences come back as nullopt.
  std::optional<store::TriggerState> state(const std::string& address) const {
    auto row = facade->with_store([&](store::Kelno& s) { return store::trigger_state(s, address); });
    EXPECT_TRUE(row) << row.error().to_string();
    if (!row || !*row) return std::nullopt;
    return (*row)->first;
  }

  // The write is conditional on the row's current version, so that is read first; `expected` stays
  // empty when there is no row yet.
  void put_state(const std::string& address, const store::TriggerState& state) const {
    auto current = facade->with_store([&](store::Kelno& s) { return store::trigger_state(s, address); });
    std::optional<std::string> expected;
    if (current && *current) expected = (*current)->second;
    auto put = facade->with_store([&](store::Kelno& s) { return store::put_trigger_state(s, address, expected, state); });
    EXPECT_TRUE(put && *put);
  }

  Evaluator evaluator(std::shared_ptr<RunStarter> starter = nullptr,
                      std::shared_ptr<const ConnectorPoller> poller = nullptr) const {
    return Evaluator(facade, clock, "team", EvaluatorSettings{"tester", std::move(starter), std::move(poller)});
  }

  EvalOptions options() const {
    EvalOptions o = EvalOptions::defaults();
    o.holder = "host-a/1";
    return o;
  }

  // Declared before `facade`, whose initializer opens the store through it; members are built in
  // declaration order and destroyed in reverse.
  cal::testing_support::MemoryDir dir;
  std::shared_ptr<cal::KelnoFacade> facade;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(1'000'000);

 private:
  std::optional<std::string> workflow_;
};

}  // namespace kelno::trigger::testing
