/*
 * Drives small workflows to a stop through a test Driver that journals into an in-memory store,
 * then replays those journals under a candidate plan and checks the resulting verdict, spend,
 * checkpoints and JSON. The Driver and the ShadowCtx meet only in the shared Memory: the first
 * leaves a manifest, checkpoints and effect results there, and the second reads them back through
 * the facade, so a run has to be pinned or driven before it is replayed. Later tests call the
 * helpers behind the replay directly with tables of inputs and expected texts: re-execution
 * reasons, key labels, path diffs, verdicts, totals and draft parsing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "next_millisecond.hpp"
#include "run/drive_fixture.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "store/blob/blob_store.hpp"

namespace kelno::run::shadow {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::FailCause;
using run_core::JournalKey;
using testing::Driver;
using testing::Memory;
using testing::Stop;
using testing::chain;
using testing::ok;

// Every tool answers {"<node>": <attempt>} and spends 10 in, 5 out, 3 micros.
EffectOutcome echo(Driver&, const JournalKey& key, const Json&) { return ok(Json{{key.node, key.attempt}}, 10, 5, 3); }

// Gives each test its own store, three host tools and a stored plan running a, b and c in
// sequence. GoogleTest builds a new fixture object per test, so run ids such as "r1" can be reused
// without meeting the journal of another test.
class Shadow : public ::testing::Test {
 protected:
  // The tools are registered before the plan is built, because the chain refers to them by name.
  // Their hashes are kept so that a test can bind the same tool to a node with a different name.
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) tools_.insert_or_assign(name, memory_.tool(name));
    plan_ = memory_.plan(chain({"a", "b", "c"}));
  }

  // The executor is null here, so replays made through this helper answer from the journal alone.
  // The re-execution test builds its own context with a sandbox instead.
  ShadowCtx ctx(bool reexecute = false) const { return ShadowCtx{memory_.facade, "agent:me", nullptr, reexecute}; }

  // Replays one run and unwraps its row. ASSERT macros need a function returning void, so a failed
  // report is recorded with EXPECT and a default row is returned, which lets the caller's checks
  // fail normally instead of reading a missing value.
  ShadowPlanRun replay(const std::string& run_id, const ShadowCandidate& candidate, const ShadowCtx& c) const {
    auto report = c.shadow_plan({{run_id, "team"}}, candidate);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? report->runs.at(0) : ShadowPlanRun{};
  }
  ShadowPlanRun replay(const std::string& run_id, const ShadowCandidate& candidate) const {
    return replay(run_id, candidate, ctx());
  }

  Memory memory_;
  // Tool hashes by name, used to rebind a renamed node to an existing tool.
  std::map<std::string, core::Hash> tools_;
  // Placeholder only; SetUp replaces it before a test body runs.
  core::Hash plan_ = core::Hash(core::Hash::Bytes{});
};

// The baseline: replaying a run under the plan that produced it must reproduce each checkpoint.
// The other tests change one thing at a time from here.
TEST_F(Shadow, UnderItsOwnPlanARunReplaysConsistentlyWithEqualSpend) {
  Driver run(memory_, "r1", plan_, echo);
  ASSERT_EQ(run.start(), Stop::Finished);

  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(r.consistent, true);
  EXPECT_EQ(r.checkpoints_compared, run.checkpoints());
  EXPECT_EQ(r.effects_replayed, 3u);
  // Three echo effects at 10 input tokens, 5 output tokens and 3 micros each give 30, 15 and 9.
  EXPECT_EQ(r.incumbent_spent, (ShadowSpend{30, 15, 9}));
  EXPECT_EQ(r.candidate_spent, r.incumbent_spent);
  EXPECT_EQ(r.incumbent_outcome, "completed");
  EXPECT_EQ(r.candidate_outcome, "completed");
  EXPECT_EQ(r.verdict, "same");
  EXPECT_EQ(r.supersteps, 3u);
  EXPECT_TRUE(r.out_of_support.empty());
  // One condition covers five optional members, so a single one being set fails the check. They
  // stay unset because nothing was re-executed and there is nothing to remark on.
  EXPECT_FALSE(r.note || r.reexecuted || r.not_reexecuted || r.sandbox_executions || r.changed_keys);

  // Without re-execution the JSON has none of its members.
  const std::string text = core::write_ordered(shadow_plan_run_to_json(r));
  // The prefix and suffix checks fix the order of the JSON members as well as their values. The
  // checkpoint count lies between them and is checked only for the presence of its member, so the
  // expected text doesn't depend on how many checkpoints the driver writes.
  EXPECT_TRUE(text.starts_with(R"({"run_id":"r1","incumbent_outcome":"completed","candidate_outcome":"completed",)"
                               R"("supersteps":3,"effects_replayed":3,"out_of_support":[],)"
                               R"("incumbent_spent":{"input_tokens":30,"output_tokens":15,"usd_micros":9},)"))
      << text;
  EXPECT_NE(text.find(R"("identity":{"checkpoints_compared":)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("consistent":true},"verdict":"same"})")) << text;
}

TEST_F(Shadow, ARunWithoutCheckpointsHasNothingToRehearse) {
  Driver run(memory_, "r0", plan_, echo);
  // Pinning without starting leaves a run that has a manifest but no checkpoints. That is reported
  // as a normal row with a note, whereas a run with no manifest, like "ghost" below, fails the
  // whole call.
  run.pin();
  const ShadowPlanRun r = replay("r0", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(r.note, "no checkpoints — nothing to rehearse");
  EXPECT_EQ(r.verdict, "out_of_support");
  EXPECT_EQ(r.incumbent_outcome, "open");
  EXPECT_EQ(r.candidate_outcome, "open");
  EXPECT_EQ(r.supersteps, 0u);

  // An unknown run is an error of shadow_plan itself, not a row in the report, so the replay
  // helper can't be used here.
  auto unknown = ctx().shadow_plan({{"ghost", "team"}}, ShadowCandidate::Stored{plan_});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "RUN-E010: checkpoint does not match the run manifest: no manifest link for run 'ghost'");
}

// Journal keys contain the node name, so a result recorded for b can't answer a dispatch from x
// even though both run the same tool.
TEST_F(Shadow, ARenamedNodeLeavesSupportAtItsFirstDispatch) {
  Driver run(memory_, "r1", plan_, echo);
  ASSERT_EQ(run.start(), Stop::Finished);
  core::Workflow renamed = chain({"a", "x", "c"});
  // No tool named x is registered, so the binding is set by hand to b's hash. The name is then the
  // only difference between the two middle nodes.
  renamed.bindings["x"] = tools_.at("b").to_hex();
  const core::Hash candidate = memory_.plan(renamed);

  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{candidate});
  // The replay answers a@1#0 from the journal, misses on x@1#0 and stops there, so c is not
  // listed. One replayed effect leaves the candidate with a's spend alone: 10, 5 and 3.
  EXPECT_EQ(r.out_of_support, std::vector<std::string>{"x@1#0/tool"});
  EXPECT_EQ(r.candidate_outcome, "out_of_support");
  EXPECT_EQ(r.verdict, "out_of_support");
  EXPECT_EQ(r.note, "effect x@1#0/tool has no journaled result under the candidate — out of support");
  EXPECT_FALSE(r.consistent);
  EXPECT_EQ(r.effects_replayed, 1u);
  EXPECT_EQ(r.candidate_spent, (ShadowSpend{10, 5, 3}));
}

TEST_F(Shadow, AnIntentWithoutResultIsOutOfSupportAndAFailedRunStaysFailed) {
  // The return type is spelled out because the two return statements have different types. An
  // empty optional makes the driver stop as crashed, leaving b's intent in the journal without a
  // result.
  Driver crashed(memory_, "r1", plan_, [](Driver& d, const JournalKey& key, const Json& in) -> std::optional<EffectOutcome> {
    if (key.node == "b") return std::nullopt;
    return echo(d, key, in);
  });
  ASSERT_EQ(crashed.start(), Stop::Crashed);
  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(r.out_of_support, std::vector<std::string>{"b@1#0/tool"});
  EXPECT_EQ(r.incumbent_outcome, "open");
  EXPECT_EQ(r.verdict, "out_of_support");

  // A recorded failure is a result like any other, so in contrast to the crash above the replay
  // stays in support and ends in the same failure.
  Driver failing(memory_, "r2", plan_, [](Driver& d, const JournalKey& key, const Json& in) {
    if (key.node == "b") return EffectOutcome(EffectOutcome::Failure{FailCause::Timeout, "slow", 4});
    return echo(d, key, in);
  });
  ASSERT_EQ(failing.start(), Stop::Finished);
  const ShadowPlanRun failed = replay("r2", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(failed.incumbent_outcome, "failed");
  EXPECT_EQ(failed.candidate_outcome, "failed");
  EXPECT_EQ(failed.verdict, "same");
  EXPECT_EQ(failed.consistent, true);
  // Only a's spend appears; the failed b adds nothing to the totals.
  EXPECT_EQ(failed.incumbent_spent, (ShadowSpend{10, 5, 3}));
}

// The sub node is dispatched twice, first parking on a child ask and then finishing after the
// redispatch. The replay has to follow both dispatches and count each journal key once.
TEST_F(Shadow, AParkedSubgraphIsRedispatchedAndEachKeyCountsOnce) {
  const core::Hash child = memory_.plan(chain({"inner"}));
  core::Workflow outer = chain({"a", "sub"});
  outer.bindings["sub"] = child.to_hex();
  const core::Hash plan = memory_.plan(outer);
  const run_core::Ask ask{"child-ask-1", "inner", "approve", Json::object(), std::nullopt, true};
  // effect_seq tells the two dispatches of sub apart: 0 returns the parked asks with no spend
  // given, and the later one returns the final result costing 1, 1 and 1.
  Driver run(memory_, "r1", plan, [&](Driver& d, const JournalKey& key, const Json& in) {
    if (key.node != "sub") return echo(d, key, in);
    if (key.effect_seq == 0) return ok(Json{{"$parked_asks", run_core::asks_to_json({ask})}});
    return ok(Json{{"sub", "done"}}, 1, 1, 1);
  });
  ASSERT_EQ(run.start(), Stop::Parked);
  ASSERT_EQ(run.redispatch("child-ask-1"), Stop::Finished);

  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan});
  EXPECT_EQ(r.consistent, true) << core::write_ordered(shadow_plan_run_to_json(r));
  EXPECT_EQ(r.verdict, "same");
  EXPECT_EQ(r.candidate_outcome, "completed");
  EXPECT_EQ(r.effects_replayed, 3u);  // a, the parked sub, the redispatched sub
  // a contributes 10, 5 and 3, the parked dispatch nothing, and the redispatch 1, 1 and 1, which
  // gives 11, 6 and 4.
  EXPECT_EQ(r.candidate_spent, (ShadowSpend{11, 6, 4}));
  EXPECT_EQ(r.candidate_spent, r.incumbent_spent);
}

TEST_F(Shadow, ASteeredPausedAndResumedRunReplaysUnderItsOwnPlan) {
  // The input and the pause request both arrive while a's effect is being executed, so they take
  // hold between supersteps. The replay must apply the recorded input and get past the pause at
  // the same points, or the checkpoints would differ.
  Driver run(memory_, "r1", plan_, [](Driver& d, const JournalKey& key, const Json& in) {
    if (key.node == "a") {
      d.input("prefer the short route");
      d.request_pause("lunch");
    }
    return echo(d, key, in);
  });
  ASSERT_EQ(run.start(), Stop::Paused);
  ASSERT_EQ(run.resume(), Stop::Finished);
  // Confirms that the input was really taken up; without this the replay could match trivially on
  // a run that was never steered.
  ASSERT_EQ(run.state().inputs_seen, 1u);

  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(r.consistent, true) << core::write_ordered(shadow_plan_run_to_json(r));
  EXPECT_EQ(r.checkpoints_compared, run.checkpoints());
  EXPECT_EQ(r.candidate_outcome, "completed");
  EXPECT_EQ(r.verdict, "same");
}

TEST_F(Shadow, ARecordedCancelIsReplayedAtItsSuperstep) {
  // The cancel arrives during b, whose result is still returned and journaled. The run ends before
  // c is dispatched, which is why two effects are replayed and not three.
  Driver run(memory_, "r1", plan_, [](Driver& d, const JournalKey& key, const Json& in) {
    if (key.node == "b") d.cancel("user:ann", "enough");
    return echo(d, key, in);
  });
  ASSERT_EQ(run.start(), Stop::Finished);
  ASSERT_TRUE(run.state().cancel);
  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan_});
  EXPECT_EQ(r.consistent, true) << core::write_ordered(shadow_plan_run_to_json(r));
  EXPECT_EQ(r.incumbent_outcome, "canceled");
  EXPECT_EQ(r.candidate_outcome, "canceled");
  EXPECT_EQ(r.effects_replayed, 2u);
  EXPECT_EQ(r.verdict, "same");
}

TEST_F(Shadow, AClientAskIsAnsweredFromTheJournal) {
  // A client tool isn't answered by the driver's callback: the run parks on an ask until respond()
  // supplies the result. The replay then finds that answer in the journal as if it were a tool
  // result.
  memory_.tool("approve", [](core::Tool& t) { t.executor_kind = core::ExecutorKind::Client; });
  const core::Hash plan = memory_.plan(chain({"a", "approve"}));
  Driver run(memory_, "r1", plan, echo);
  ASSERT_EQ(run.start(), Stop::Parked);
  // Taking the first entry is enough because approve is the only node waiting.
  const std::string id = run.state().pending_asks.begin()->first;
  ASSERT_EQ(run.respond(id, ok(Json{{"approved", true}})), Stop::Finished);
  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan});
  EXPECT_EQ(r.consistent, true) << core::write_ordered(shadow_plan_run_to_json(r));
  EXPECT_EQ(r.effects_replayed, 2u);
  EXPECT_EQ(r.verdict, "same");
}

// The incumbent stops half answered, so the replay reaches an ask for which the journal holds
// nothing. It must end by itself with a note instead of waiting without end.
TEST_F(Shadow, AReplayWaitingForAnAskTheJournalNeverAnsweredStopsAtTheCycleLimit) {
  for (const char* name : {"x", "y"})
    memory_.tool(name, [](core::Tool& t) { t.executor_kind = core::ExecutorKind::Client; });
  core::Workflow wf({"a", "x", "y"});
  // a fans out to x and y, so both client asks are pending at once.
  wf.edges = {{"a", "x", std::nullopt, std::nullopt}, {"a", "y", std::nullopt, std::nullopt}};
  const core::Hash plan = memory_.plan(wf);
  Driver run(memory_, "r1", plan, echo);
  ASSERT_EQ(run.start(), Stop::Parked);
  std::string x_ask;
  // Two asks are open, so the right id has to be found by node name and not by position.
  for (const auto& [id, pending] : run.state().pending_asks)
    if (pending.ask.node == "x") x_ask = id;
  ASSERT_EQ(run.respond(x_ask, ok(Json{{"x", true}})), Stop::Parked);

  const ShadowPlanRun r = replay("r1", ShadowCandidate::Stored{plan});
  EXPECT_EQ(r.note, "replay did not terminate");
  // An open ask isn't a missing effect result, so y is not listed as out of support. Both sides
  // end "open", neither completed, and so the verdict is "same". The two replayed effects are a
  // and the answer to x.
  EXPECT_TRUE(r.out_of_support.empty());
  EXPECT_EQ(r.candidate_outcome, "open");
  EXPECT_EQ(r.verdict, "same");
  EXPECT_EQ(r.effects_replayed, 2u);
}

// A host executor that runs every pinned module and answers {"b": 2}.
class PureSandbox final : public executor::HostToolExecutor {
 public:
  // Command execution fails on purpose, so a replay that took this path instead of execute_code
  // would not get the expected answer.
  executor::ExecResult execute(std::string_view, std::string_view, const Json&, std::string_view) const override {
    return executor::ExecResult::Failed{FailCause::ExecutorError, "no commands"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return allowed; }
  std::vector<broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<broker::EgressCall> calls() const override { return {}; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  // Records each call as tool, module size, key and sorted input, separated by spaces, so a test
  // can check what was dispatched and how often. The fixed answer differs from the journaled one,
  // which makes a re-execution visible in the diff.
  executor::ExecResult execute_code(std::string_view tool, std::string_view, const executor::PreparedCode& code,
                                    const Json& input, std::string_view key) const override {
    seen.push_back(std::string(tool) + " " + std::to_string(code.module.size()) + " " + std::string(key) + " " +
                   core::write_sorted(input));
    return executor::ExecResult::Ok{Json{{"b", 2}}};
  }
  // Matches the pure runtime name exactly, so "wasm32-kelno-io" is not supported even with the
  // sandbox switched on.
  bool runtime_supported(std::string_view runtime) const override { return sandbox && runtime == "wasm32-kelno"; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }

  // Both switches are on by default; a test turns one off to reach a single refusal.
  bool allowed = true;
  bool sandbox = true;
  // Mutable because the interface makes execute_code const while the fake has to log its calls.
  mutable std::vector<std::string> seen;
};

// The chain has one node of each kind: a without a code blob, pure with a pure module, and net
// with a capability module. Only pure may run again; the other two are answered from the journal
// and listed with a reason.
TEST_F(Shadow, PureModulesAreReExecutedAndTheContextsCompared) {
  const std::vector<std::uint8_t> module{0, 'a', 's', 'm'};
  auto uri = memory_.with([&](store::Kelno& s) { return store::put_blob(s, module); });
  ASSERT_TRUE(uri);
  memory_.tool("pure", [&](core::Tool& t) {
    t.executor_uri = *uri;
    t.runtime = "wasm32-kelno";
  });
  // Shares pure's blob, so what keeps it from being re-executed is its declaration and not its
  // code.
  memory_.tool("net", [&](core::Tool& t) {
    t.executor_uri = *uri;
    t.runtime = "wasm32-kelno-io";
    t.capabilities = Json::array({Json{{"blob", {{"read", true}}}}});
  });
  core::Workflow wf = chain({"a", "pure", "net"});
  const core::Hash plan = memory_.plan(wf);
  // The journal records {"b":1} for pure while the sandbox will answer {"b":2}. That one
  // difference produces the changed path "/b" and the inconsistent checkpoints.
  Driver run(memory_, "r1", plan, [](Driver&, const JournalKey& key, const Json&) {
    return ok(key.node == "pure" ? Json{{"b", 1}} : Json{{key.node, 1}});
  });
  ASSERT_EQ(run.start(), Stop::Finished);

  auto sandbox = std::make_shared<PureSandbox>();
  ShadowCtx c{memory_.facade, "agent:me", sandbox, true};
  auto report = c.shadow_plan({{"r1", "team"}}, ShadowCandidate::Stored{plan});
  ASSERT_TRUE(report) << report.error().to_string();
  // A reference into the report, which therefore has to stay alive for the rest of the test.
  const ShadowPlanRun& r = report->runs.at(0);
  EXPECT_EQ(r.reexecuted, std::vector<std::string>{"pure"});
  EXPECT_EQ(r.sandbox_executions, 1u);
  EXPECT_EQ(report->sandbox_executions, 1u);
  EXPECT_EQ(report->reexecute, "pure");
  ASSERT_TRUE(r.not_reexecuted);
  ASSERT_EQ(r.not_reexecuted->size(), 2u);
  EXPECT_EQ((*r.not_reexecuted)[0].node, "a");
  EXPECT_EQ((*r.not_reexecuted)[0].why, "binds no cas:// code blob, so there is nothing to re-execute");
  EXPECT_EQ((*r.not_reexecuted)[1].node, "net");
  EXPECT_TRUE((*r.not_reexecuted)[1].why.starts_with("declares runtime \"wasm32-kelno-io\" — a capability module"));
  EXPECT_EQ(r.effects_replayed, 2u);  // the re-executed effect is not counted
  EXPECT_EQ(r.changed_keys, std::vector<std::string>{"/b"});
  // Added and removed keys must be present but empty. In a replay without re-execution
  // changed_keys is unset, and an unset optional does not compare equal to an empty list.
  EXPECT_EQ(r.added_keys, std::vector<std::string>{});
  EXPECT_EQ(r.removed_keys, std::vector<std::string>{});
  EXPECT_EQ(r.consistent, false);  // the fresh result changed the checkpoints
  ASSERT_EQ(sandbox->seen.size(), 1u);
  // The module has four bytes, hence "pure 4 "; the key and input that follow are left unchecked.
  EXPECT_TRUE(sandbox->seen[0].starts_with("pure 4 ")) << sandbox->seen[0];

  const std::string text = shadow_plan_report_text(*report);
  EXPECT_TRUE(text.ends_with(R"("effect_dispatches":0,"writes":0,"reexecute":"pure","sandbox_executions":1})")) << text;
}

TEST(ShadowReexecution, EachReasonHasItsText) {
  const std::string uri = "cas://sha256:" + std::string(64, 'f');
  // Starts from a pin that passes every check and lets the caller spoil one field, so each table
  // row reaches exactly one reason.
  auto pin = [&](std::function<void(manifest::PinnedTool&)> edit) {
    manifest::PinnedTool p{"n", std::string(64, 'e'), "t", "host", uri, "wasm32-kelno", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt};
    edit(p);
    return p;
  };
  auto refusing = std::make_shared<PureSandbox>();
  refusing->allowed = false;
  auto no_sandbox = std::make_shared<PureSandbox>();
  no_sandbox->sandbox = false;
  const auto good = std::make_shared<PureSandbox>();
  struct Case {
    std::optional<manifest::PinnedTool> pin;
    std::shared_ptr<const executor::HostToolExecutor> executor;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases{
      {std::nullopt, good, "the candidate manifest pinned nothing for this node"},
      {pin([](auto& p) { p.executor = "client"; }), good, "executes as client, not as a bound host tool"},
      {pin([](auto& p) { p.executor_uri.reset(); }), good, "binds no cas:// code blob, so there is nothing to re-execute"},
      {pin([](auto& p) { p.runtime = "wasm32-kelno-io"; }), good,
       "declares runtime \"wasm32-kelno-io\" — a capability module reaches the network through the broker, so "
       "re-running it would be an external effect"},
      {pin([](auto& p) { p.runtime.reset(); }), good,
       "declares runtime \"native\" — only a pure wasm32-kelno module is deterministic by construction, so nothing "
       "else is re-executed"},
      {pin([](auto& p) { p.capabilities = Json::object(); }), good,
       "pins a capability declaration, which a pure module does not have"},
      {pin([](auto&) {}), nullptr, "this rehearsal was given no host executor"},
      {pin([](auto&) {}), refusing,
       uri + " is not pinned by this host — pin it with allow_executor=" + std::string(64, 'f')},
      {pin([](auto&) {}), no_sandbox,
       "this host cannot dispatch \"wasm32-kelno\" — configure the sandbox with sandbox_cmd"},
      {pin([](auto&) {}), good, std::nullopt},
  };
  for (const Case& c : cases) {
    // The facade is null because the decision rests on the pin and the executor alone; reading the
    // store here would break the test.
    const ShadowCtx ctx{nullptr, "p", c.executor, true};
    EXPECT_EQ(why_not_reexecuted(c.pin ? &*c.pin : nullptr, ctx), c.why) << c.why.value_or("(re-executed)");
  }
}

// A label reads path:node@attempt#sequence/kind, and an empty path drops the colon as well.
TEST(ShadowReport, KeyLabelsAndPaths) {
  EXPECT_EQ(key_label(JournalKey{"r", "", "fetch", 1, 0, run_core::EffectKind::Tool}), "fetch@1#0/tool");
  EXPECT_EQ(key_label(JournalKey{"r", "p/0001", "plan", 2, 3, run_core::EffectKind::Llm}), "p/0001:plan@2#3/llm");

  struct Case {
    const char* incumbent;
    const char* candidate;
    KeyPaths paths;
  };
  // Paths follow JSON Pointer escaping: "d/e" becomes "/d~1e" and "x~y" becomes "/x~0y". Objects
  // are compared member by member, but an array is reported as a whole, so [1] against [2] gives
  // the path of the array and no index. A difference at the root, including null against an
  // object, is reported as "/".
  const std::vector<Case> cases{
      {R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":3},"d/e":0})", {{"/b/c"}, {"/d~1e"}, {}}},
      {R"({"x~y":[1],"gone":1})", R"({"x~y":[2]})", {{"/x~0y"}, {}, {"/gone"}}},
      {"1", "2", {{"/"}, {}, {}}},
      {R"({"a":1})", R"({"a":1})", {}},
      {"null", R"({"a":1})", {{"/"}, {}, {}}},
  };
  for (const Case& c : cases) {
    // A new collector for each case keeps paths from carrying over. sorted() is called on a moved
    // value, so the collector isn't read again afterwards.
    KeyPaths out;
    diff_key_paths(*core::parse_json(c.incumbent), *core::parse_json(c.candidate), "", out);
    EXPECT_EQ(std::move(out).sorted(), c.paths) << c.incumbent << " vs " << c.candidate;
  }
  // Sorting also removes duplicates: "/b", "/a", "/b" becomes "/a", "/b".
  KeyPaths dup{{"/b", "/a", "/b"}, {}, {}};
  EXPECT_EQ(std::move(dup).sorted().changed, (std::vector<std::string>{"/a", "/b"}));

  EXPECT_EQ(outcome_label(std::nullopt), "open");
  EXPECT_EQ(outcome_label(run_core::RunOutcome::BudgetExhausted{run_core::BudgetAxis::Usd}), "budget_exhausted");
  EXPECT_EQ(outcome_label(run_core::RunOutcome::Canceled{"a", "b"}), "canceled");
}

TEST(ShadowReport, VerdictsAndTotals) {
  struct Verdict {
    const char* incumbent;
    const char* candidate;
    bool out_of_support;
    const char* verdict;
  };
  // The verdict depends on whether each side completed, not on the exact outcome, so failed
  // against stalled is "same". The support flag takes precedence over a loss of completion, which
  // would otherwise read "worse".
  for (const Verdict& v : {Verdict{"completed", "completed", false, "same"}, Verdict{"failed", "stalled", false, "same"},
                           Verdict{"completed", "open", false, "worse"}, Verdict{"failed", "completed", false, "better"},
                           Verdict{"completed", "out_of_support", true, "out_of_support"}})
    EXPECT_EQ(verdict_of(v.incumbent, v.candidate, v.out_of_support), v.verdict) << v.incumbent << " " << v.candidate;

  // Builds a report from bare verdicts. Each incumbent completes and spends 1, 2 and 3, and only a
  // "worse" row has a failing candidate. finish() comes after the last add_run because the
  // fraction and no_worse depend on the full set of rows.
  auto report_of = [](std::vector<std::string> verdicts) {
    ShadowPlanReport report;
    for (const std::string& v : verdicts) {
      ShadowPlanRun run;
      run.verdict = v;
      run.incumbent_outcome = "completed";
      run.candidate_outcome = v == "worse" ? "failed" : "completed";
      run.incumbent_spent = {1, 2, 3};
      report.add_run(std::move(run));
    }
    report.finish();
    return report;
  };
  const ShadowPlanReport empty = report_of({});
  // A report without runs gives no evidence, so it doesn't claim no_worse, and its fraction is 0.0
  // instead of a division by zero.
  EXPECT_FALSE(empty.no_worse);
  EXPECT_EQ(empty.out_of_support_fraction, 0.0);
  EXPECT_EQ(shadow_plan_report_text(empty),
            R"({"candidate_plan":"","candidate_is_draft":false,"runs":[],"totals":{"runs":0,"same":0,"better":0,)"
            R"("worse":0,"out_of_support":0,"incumbent_completed":0,"candidate_completed":0,)"
            R"("incumbent_spent":{"input_tokens":0,"output_tokens":0,"usd_micros":0},)"
            R"("candidate_spent":{"input_tokens":0,"output_tokens":0,"usd_micros":0}},"no_worse":false,)"
            R"("out_of_support_fraction":0.0,"effect_dispatches":0,"writes":0})");

  const ShadowPlanReport mixed = report_of({"same", "worse", "out_of_support"});
  EXPECT_FALSE(mixed.no_worse);
  EXPECT_DOUBLE_EQ(mixed.out_of_support_fraction, 1.0 / 3.0);
  EXPECT_EQ(mixed.incumbent_completed, 3u);
  // The "same" and "out_of_support" rows both carry a completed candidate here, so two of three
  // count. The incumbent spend is three times 1, 2 and 3, giving 3, 6 and 9.
  EXPECT_EQ(mixed.candidate_completed, 2u);
  EXPECT_EQ(mixed.incumbent_spent, (ShadowSpend{3, 6, 9}));
  // No row is worse, yet no_worse stays false because none of the runs could be compared.
  EXPECT_FALSE(report_of({"out_of_support", "out_of_support", "out_of_support"}).no_worse);
  EXPECT_TRUE(report_of({"same", "better"}).no_worse);
}

TEST(ShadowDraft, BodyRefusals) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Each body has a single defect. An explicit null is refused for edges and retries, unlike the
  // optional edge members in the accepted body further down. 4294967296 is one more than a 32-bit
  // unsigned integer can hold and gets the same message as -1 and 1.5.
  const std::vector<Case> cases{
      {R"({})", "a workflow needs a 'nodes' array"},
      {R"({"nodes":"a"})", "a workflow needs a 'nodes' array"},
      {R"({"nodes":["a",1]})", "every workflow node must be a string"},
      {R"({"nodes":["a"],"edges":{}})", "workflow 'edges' must be an array"},
      {R"({"nodes":["a"],"edges":null})", "workflow 'edges' must be an array"},
      {R"({"nodes":["a"],"edges":[{"src":"a"}]})", "every workflow edge needs a 'src' and a 'dst'"},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"a","cond":1}]})", "an edge 'cond' must be a string"},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"a","max_cycles":-1}]})",
       "an edge 'max_cycles' must be a non-negative integer"},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"a","max_cycles":1.5}]})",
       "an edge 'max_cycles' must be a non-negative integer"},
      {R"({"nodes":["a"],"edges":[{"src":"a","dst":"a","max_cycles":4294967296}]})",
       "an edge 'max_cycles' must be a non-negative integer"},
      {R"({"nodes":["a"],"bindings":[]})", "workflow 'bindings' must be an object"},
      {R"({"nodes":["a"],"bindings":{"a":1}})", "a binding must be a content address string"},
      {R"({"nodes":["a"],"retries":null})", "workflow 'retries' must be an object"},
      {R"({"nodes":["a"],"retries":{"a":-2}})", "a retry count must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    auto wf = workflow_from_body(*core::parse_json(c.body));
    ASSERT_FALSE(wf) << c.body;
    EXPECT_EQ(wf.error().to_string(), std::string("RUN-E019: invalid workflow: ") + c.message) << c.body;
  }
  // The accepted counterpart: a null cond or max_cycles means the same as leaving it out,
  // 4294967295 is the largest retry count that fits, and unrecognised members are kept in
  // extra_fields. The binding "x" passes because parsing only requires a string.
  auto wf = workflow_from_body(*core::parse_json(
      R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","cond":null,"max_cycles":null}],)"
      R"("bindings":{"b":"x"},"retries":{"a":4294967295},"description":"d","":1})"));
  ASSERT_TRUE(wf) << wf.error().to_string();
  ASSERT_EQ(wf->edges.size(), 1u);
  EXPECT_FALSE(wf->edges[0].cond || wf->edges[0].max_cycles);
  EXPECT_EQ(wf->bindings.at("b"), "x");
  EXPECT_EQ(wf->retries.at("a"), 4294967295u);
  EXPECT_EQ(wf->common().extra_fields.at("description"), "d");
  EXPECT_EQ(wf->common().extra_fields.at(""), 1);
}

TEST_F(Shadow, DraftsAndStoredCandidates) {
  Driver run(memory_, "r1", plan_, echo);
  ASSERT_EQ(run.start(), Stop::Finished);
  const Json body = *core::parse_json(R"({"nodes":["a","b","c"],"edges":[{"src":"a","dst":"b"},{"src":"b","dst":"c"}],)"
                                      R"("description":"the same chain"})");
  // The draft describes the same chain as the stored plan, so the verdict is "same", but it is a
  // different plan from the one that wrote the checkpoints and isn't reported as consistent.
  auto first = ctx().shadow_plan({{"r1", "team"}}, ShadowCandidate::Draft{body});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->candidate_is_draft);
  EXPECT_FALSE(first->runs.at(0).consistent);
  EXPECT_EQ(first->runs.at(0).verdict, "same");
  EXPECT_TRUE(first->no_worse);
  // Both drafts have the same body and must still get different plan addresses. The wait puts them
  // in different milliseconds, so the comparison can't fail because both were made in the same
  // one.
  kelno::testing_support::wait_for_next_millisecond();
  auto second = ctx().shadow_plan({{"r1", "team"}}, ShadowCandidate::Draft{body});
  ASSERT_TRUE(second);
  EXPECT_NE(first->candidate_plan, second->candidate_plan);

  // A malformed draft fails the whole call with the parser's own error, before any run is
  // reported.
  auto refused = ctx().shadow_plan({{"r1", "team"}}, ShadowCandidate::Draft{*core::parse_json(R"({"nodes":[1]})")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "RUN-E019: invalid workflow: every workflow node must be a string");
  auto missing = ctx().shadow_plan({{"r1", "team"}}, ShadowCandidate::Stored{core::Hash(core::Hash::Bytes{})});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("RUN-E004: unresolved reference: workflow: ")) << missing.error().to_string();
}

TEST_F(Shadow, RunsOfAPlanNewestFirstFilteredAndLimited) {
  const core::Hash other = memory_.plan(chain({"a", "b"}));
  // Pinning is enough for a run to be listed. q1 uses the other plan and is pinned between p2 and
  // p3, so it would show up if the plan filter failed.
  for (const char* id : {"p1", "p2", "q1", "p3"}) {
    Driver d(memory_, id, std::string(id).starts_with("p") ? plan_ : other, echo);
    d.pin();
  }
  auto all = runs_of_plan(*memory_.facade, std::nullopt, plan_.to_hex(), 10);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(*all, (std::vector<RunRef>{{"p3", "team"}, {"p2", "team"}, {"p1", "team"}}));
  // The limit counts matching runs, newest first. If it were applied before the plan filter, q1
  // would use up a place and only p3 would be left.
  auto two = runs_of_plan(*memory_.facade, std::nullopt, plan_.to_hex(), 2);
  EXPECT_EQ(*two, (std::vector<RunRef>{{"p3", "team"}, {"p2", "team"}}));
  auto here = runs_of_plan(*memory_.facade, std::string("team"), plan_.to_hex(), 10);
  EXPECT_EQ(here->size(), 3u);
  auto elsewhere = runs_of_plan(*memory_.facade, std::string("ops"), plan_.to_hex(), 10);
  EXPECT_TRUE(elsewhere->empty());
  // A limit of 0 means no rows, not an unlimited listing.
  auto none = runs_of_plan(*memory_.facade, std::nullopt, plan_.to_hex(), 0);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kelno::run::shadow
