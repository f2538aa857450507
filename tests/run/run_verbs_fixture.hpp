#pragma once
// A memory with one namespace "team", a runner over it with a fake executor
// and a ticking clock, and helpers to lay out plans, cancel markers and
// answers the way the run verbs find them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "run/fake_run_host.hpp"
#include "run/journal/effect_record.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/journal_view.hpp"
#include "run/journal/replay_journal.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/resolve.hpp"
#include "run/runner/runner.hpp"
#include "run_core/scheduler_state.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner::testing_support {

using core::Json;
using run::testing_support::FakeExecutor;
using run::testing_support::FixedClock;

class RunVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = dir_.open("m.db");
    ASSERT_TRUE(store);
    facade_ = cal::KelnoFacade::with_session(std::move(store), "team", "agent:me");
  }

  core::Hash add(const core::AddableDyn& grain) {
    auto h = facade_->with_store([&](store::Kelno& s) { return store::add(s, grain); });
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }

  // A chain of nodes; names listed in `clients` are answered by people.
  core::Hash plan(std::vector<std::string> nodes, std::vector<std::string> clients = {}) {
    for (const std::string& node : nodes) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 100;
      if (std::find(clients.begin(), clients.end(), node) != clients.end())
        t.executor_kind = core::ExecutorKind::Client;
      add(t);
    }
    core::Workflow wf(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i) wf.edges.push_back({nodes[i - 1], nodes[i], std::nullopt, std::nullopt});
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  Runner runner() { return Runner("team", "agent:me", facade_, clock_, executor_, nullptr, nullptr); }

  void cancel_marker(const std::string& run_id) {
    core::Fact f("run:" + run_id, "mg:cancel", "stop it");
    f.common().namespace_ = "agent:harness";
    f.common().author_did = "agent:ann";
    f.common().created_at = static_cast<std::int64_t>(clock_->now_ms());
    f.common().context = Json{{"run_id", run_id}};
    store::MachineryWrite machinery;  // as run_cancel writes it
    add(f);
  }

  journal::JournalView view(const std::string& run_id) {
    auto v = facade_->with_store([&](store::Kelno& s) { return journal::load(s, "team", run_id); });
    EXPECT_TRUE(v);
    return std::move(*v);
  }

  journal::ReplayJournal replay_journal(const std::string& run_id) {
    auto v = facade_->with_store([&](store::Kelno& s) { return journal::load_for_replay(s, "team", run_id); });
    EXPECT_TRUE(v);
    return std::move(*v);
  }

  // Answers the run's only pending ask the way a responder does: its
  // intent superseded by the result.
  void answer(const std::string& run_id, Json value) {
    const journal::JournalView v = view(run_id);
    auto state = run_core::read_scheduler_state(v.newest_state().value());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->pending_asks.size(), 1u);
    const run_core::PendingAsk& ask = state->pending_asks.begin()->second;
    auto m = runner().load_manifest(run_id);
    ASSERT_TRUE(m);
    const auto executors = manifest::executors(*m);
    run_core::EffectOutcome outcome = run_core::EffectOutcome::Success{std::move(value), {}};
    core::Tool result = journal::result_tool("team", run_id, *core::Hash::from_hex(m->plan_hash), ask.key,
                                             executors[ask.node_idx], outcome, state->superstep,
                                             static_cast<std::int64_t>(clock_->now_ms()), "agent:bob");
    ASSERT_TRUE(facade_->with_store(
        [&](store::Kelno& s) { return journal::write_result(s, v.entries.at(ask.key).intent_hash, result); }));
  }

  // A gated loop: the ask "gate", then two host tools, then back to the ask,
  // round after round (a host answers and resumes each time).
  core::Hash gated_loop() {
    for (const char* node : {"gate", "a", "b"}) {
      core::Tool t(node);
      t.kind = core::ToolKind::Definition;
      t.common().namespace_ = "team";
      t.common().created_at = 100;
      if (std::string_view(node) == "gate") t.executor_kind = core::ExecutorKind::Client;
      add(t);
    }
    core::Workflow wf({"gate", "a", "b"});
    wf.edges = {{"gate", "a", std::nullopt, std::nullopt},
                {"a", "b", std::nullopt, std::nullopt},
                {"b", "gate", std::nullopt, 1000}};
    wf.common().namespace_ = "team";
    wf.common().created_at = 100;
    return add(wf);
  }

  std::string pending_ask(const std::string& run_id) {
    auto state = run_core::read_scheduler_state(view(run_id).newest_state().value());
    EXPECT_TRUE(state && state->pending_asks.size() == 1u);
    if (!state || state->pending_asks.empty()) return "";
    return state->pending_asks.begin()->first;
  }

  // The run's journal records, as a whole read of it pages them.
  std::uint64_t records(const std::string& run_id) {
    std::uint64_t n = 0;
    auto read = facade_->with_store([&](store::Kelno& s) {
      return journal::page_run(s, "team", run_id, 0, [&](store::RunGrain&) -> core::Result<void> {
        ++n;
        return {};
      });
    });
    EXPECT_TRUE(read);
    return n;
  }

  // The statements the memory's connection has run so far.
  std::uint64_t statements() {
    auto run = facade_->with_store([](store::Kelno& s) { return s.db().statements_run(); });
    EXPECT_TRUE(run);
    return run.value_or(0);
  }

  // Answers the run's one ask and drives it to the next.
  void answer_and_resume(const std::string& run_id) {
    ASSERT_TRUE(runner().respond(run_id, pending_ask(run_id), Json{{"approved", true}}, false, "agent:bob"));
    auto resumed = runner().resume_run(run_id, RunOptions{}, false);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    ASSERT_TRUE(std::holds_alternative<RunSession::Parked>(resumed->value));
  }

  std::string verified(const std::string& run_id) {
    auto report = runner().verify(run_id);
    if (!report) return report.error().to_string();
    return verify_report_json(*report);
  }

  cal::testing_support::MemoryDir dir_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

}  // namespace kelno::run::runner::testing_support
