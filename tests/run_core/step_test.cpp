/*
 * Runs small plans through the step machine and checks the commands it gives and the state it
 * leaves. The usual course is this: start opens superstep 1 and dispatches the ready nodes, done
 * delivers results, and once nothing is outstanding the superstep closes with a Checkpoint, after
 * which the next one opens or the run finishes. The tests cover that course first, then asks,
 * budgets, pauses, retries and edges, then tasks spawned through $send, subgraphs and, last, a
 * replay.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_core/step/ops.hpp"
#include "run_core/step_harness.hpp"

namespace kelno::run_core {
namespace {

using namespace testing;

TEST(Step, OneHostNodeRunsAndCompletes) {
  Harness h(plan_of({"fetch"}));
  EXPECT_EQ(h.start(json(R"({"q":1})")), (Lines{"Intent s1 c1000 fetch#1.0", "Dispatch fetch#1.0"}));
  EXPECT_EQ(h.state.context.json(), json(R"({"q":1})"));
  EXPECT_EQ(h.open()->record.dispatched, (std::vector<NodeAttempt>{{0, 1}}));
  EXPECT_EQ(h.state.wall_open, 1000u);
  EXPECT_EQ(h.done("fetch", ok(json(R"({"out":2})"))), (Lines{"Checkpoint s1", "Finish Completed"}));
  EXPECT_EQ(h.state.context.json(), json(R"({"out":2,"q":1})"));
  // A duplicate delivery after the finish changes nothing.
  const Spent spent = h.state.spent;
  EXPECT_TRUE(h.done("fetch", ok()).empty());
  EXPECT_EQ(h.state.spent, spent);
}

TEST(Step, StartClockAndCancelEventsApplyOnlyWhereTheyMay) {
  Harness h(plan_of({"a", "b"}, {e("a", "b")}));
  // A clock earlier than the current one is ignored, so 5000 stays after 3000. The input is not an
  // object and is therefore put into the context under the key input.
  h.run({EventIn::Clock{5000}, EventIn::Clock{3000}, EventIn::Start{"hello"}});
  EXPECT_EQ(h.state.clock_ms, 5000u);
  EXPECT_EQ(h.state.context.json(), json(R"({"input":"hello"})"));
  h.done("a", ok());
  ASSERT_EQ(h.state.superstep, 2u);
  h.run({EventIn::Start{json(R"({"late":true})")}});
  EXPECT_EQ(h.state.context.json(), json(R"({"input":"hello"})"));
  // The first cancel wins; nothing new is dispatched while b runs.
  EXPECT_TRUE(h.run({EventIn::Cancel{"u1", "r1"}, EventIn::Cancel{"u2", "r2"}}).empty());
  // b is allowed to finish and its superstep to close before the cancel ends the run.
  EXPECT_EQ(h.done("b", ok()), (Lines{"Checkpoint s2", R"(Finish Canceled { by: "u1", reason: "r1" })"}));
  EXPECT_TRUE(h.run({EventIn::Cancel{"u3", "r3"}}).empty());
}

TEST(Step, ReadyNodesDispatchInIndexOrder) {
  // The indexes are c=1, a=2, b=3, which differs from both the order of names and the order of
  // edges, so the expected sequence can come from the index alone.
  Harness h(plan_of({"root", "c", "a", "b"}, {e("root", "b"), e("root", "a"), e("root", "c")}));
  h.start();
  EXPECT_EQ(h.done("root", ok()),
            (Lines{"Checkpoint s1", "Intent s2 c1000 c#1.0", "Dispatch c#1.0", "Intent s2 c1000 a#1.0",
                   "Dispatch a#1.0", "Intent s2 c1000 b#1.0", "Dispatch b#1.0"}));
}

TEST(Step, ClientNodeParksRaisesItsAskOnceAndResumesOnTheAnswer) {
  Harness h(plan_of({"ask", "after"}, {e("ask", "after")}));
  h.set_executor("ask", NodeExecutor::Client{"h", "approve", false});
  h.env.ask_ttl_sec = 600;
  // A client node gets an Intent but no Dispatch, since its result comes in as an answer. The
  // Checkpoint comes before RaiseAsks, so the parked state is handed out ahead of the ask.
  EXPECT_EQ(h.start(json("{}"), 1234567), (Lines{"Intent s1 c1234567 ask#1.0", "Checkpoint s1", "RaiseAsks ask"}));
  EXPECT_EQ(h.node_state("ask"), NodeState::AwaitingClient);
  ASSERT_EQ(h.state.pending_asks.size(), 1u);
  const auto& [id, pending] = *h.state.pending_asks.begin();
  EXPECT_EQ(id, h.key("ask").tool_call_id());
  // The deadline is in seconds while the clock is in milliseconds: 1234567 / 1000 gives 1234, and
  // adding 600 gives 1834.
  EXPECT_EQ(pending.ask.expires_at_sec, 1834);
  EXPECT_FALSE(pending.ask.approval);
  // Parking swaps wall_open for paused_at. The span from here to the answer goes into elapsed_ms,
  // 1300000 - 1234567 = 65433 ms below.
  EXPECT_EQ(h.state.paused_at, 1234567u);
  EXPECT_FALSE(h.state.wall_open);

  EXPECT_TRUE(h.run({EventIn::Clock{1300000}}).empty());
  // The second answer in the batch finds the ask gone and is dropped. Checkpoint s1 appears again
  // because the first one recorded the park and this one closes the superstep.
  EXPECT_EQ(h.run({EventIn::AskAnswered{id, ok(json(R"({"yes":true})"))}, EventIn::AskAnswered{id, ok()}}),
            (Lines{"Checkpoint s1", "Intent s2 c1300000 after#1.0", "Dispatch after#1.0"}));
  EXPECT_EQ(h.state.context.json()["yes"], true);
  EXPECT_TRUE(h.state.pending_asks.empty());
  EXPECT_TRUE(h.state.announced_asks.empty());
  EXPECT_EQ(h.state.elapsed_ms, 1300000u - 1234567u);
}

TEST(Step, ParksOnlyOnceTheToolsOfTheSuperstepAreBack) {
  Harness h(plan_of({"root", "tool", "ask"}, {e("root", "tool"), e("root", "ask")}));
  h.set_executor("ask", NodeExecutor::Client{"h", "confirm", true});
  h.start();
  EXPECT_EQ(h.done("root", ok()),
            (Lines{"Checkpoint s1", "Intent s2 c1000 tool#1.0", "Dispatch tool#1.0", "Intent s2 c1000 ask#1.0"}));
  EXPECT_EQ(h.done("tool", ok()), (Lines{"Checkpoint s2", "RaiseAsks ask"}));
}

TEST(Step, CancelWithOnlyAsksPendingDrainsAndFinishes) {
  Harness h(plan_of({"ask"}));
  h.set_executor("ask", NodeExecutor::Client{"h", "approve", true});
  h.start();
  // No effect is outstanding, so there is nothing to wait for: the ask is withdrawn, the superstep
  // closes and the run ends in one step.
  EXPECT_EQ(h.run({EventIn::Cancel{"ops", "stop"}}),
            (Lines{"Checkpoint s1", R"(Finish Canceled { by: "ops", reason: "stop" })"}));
  EXPECT_TRUE(h.state.pending_asks.empty());
  EXPECT_TRUE(h.state.announced_asks.empty());
}

TEST(Step, BudgetsEndTheRunBetweenSupersteps) {
  struct Case {
    const char* name;
    void (*set)(step::StepEnv&);
    EffectUsage usage;
    int effects;  // results delivered to the chain a -> b -> c -> d -> e
    std::string finish;
  };
  const Case cases[] = {
      {"supersteps", [](step::StepEnv& env) { env.max_supersteps = 1; }, {}, 1,
       "Finish BudgetExhausted { axis: Supersteps }"},
      {"effects at 3", [](step::StepEnv& env) { env.max_effects = 3; }, {}, 3,
       "Finish BudgetExhausted { axis: Effects }"},
      {"wall before tokens",
       [](step::StepEnv& env) {
         // Both caps are passed after one effect, the clock having moved 10 ms against a cap of 1;
         // the expected axis shows that wall time is tested before tokens.
         env.max_wall_ms = 1;
         env.max_tokens = 5;
       },
       {0, 10, 0, 0}, 1, "Finish BudgetExhausted { axis: WallMs }"},
  };
  for (const Case& c : cases) {
    Harness h(plan_of({"a", "b", "c", "d", "e"}, {e("a", "b"), e("b", "c"), e("c", "d"), e("d", "e")}));
    c.set(h.env);
    h.start();
    const char* order[] = {"a", "b", "c", "d"};
    Lines last;
    for (int i = 0; i < c.effects; ++i) {
      h.run({EventIn::Clock{1000u + 10u * (i + 1)}});
      last = h.done(order[i], ok(json("{}"), c.usage));
    }
    ASSERT_FALSE(last.empty()) << c.name;
    EXPECT_EQ(last.back(), c.finish) << c.name;
  }
  // Two effects (4 grains) under a cap of 3 effects: the run goes on.
  Harness h(plan_of({"a", "b", "c"}, {e("a", "b"), e("b", "c")}));
  h.env.max_effects = 3;
  h.start();
  h.done("a", ok());
  EXPECT_EQ(h.done("b", ok()).back(), "Dispatch c#1.0");
}

TEST(Step, PauseHoldsTheNextSuperstepAndResumeCountsParkedTime) {
  Harness h(plan_of({"a", "b"}, {e("a", "b")}));
  h.start(json("{}"), 10000);
  EXPECT_EQ(h.run({EventIn::EffectDone{h.key("a"), ok()}, EventIn::PauseRequested{}}), (Lines{"Checkpoint s1"}));
  EXPECT_TRUE(h.run({EventIn::PauseRequested{}}).empty());
  // The pause request in the same batch still holds superstep 2 back. paused_at keeps its first
  // value, 10000, since Resumed by itself does not clear it.
  h.run({EventIn::Resumed{}, EventIn::Clock{70000}, EventIn::PauseRequested{}});
  EXPECT_EQ(h.state.paused_at, 10000u);
  h.run({EventIn::Resumed{}, EventIn::PauseRequested{}});  // already set: kept
  EXPECT_EQ(h.state.paused_at, 10000u);
  // A pause lasts for the batch that asks for it, so an empty batch is enough to go on. The parked
  // time is 70000 - 10000 = 60000 ms.
  EXPECT_EQ(h.run({}), (Lines{"Intent s2 c70000 b#1.0", "Dispatch b#1.0"}));
  EXPECT_EQ(h.state.elapsed_ms, 60000u);
  EXPECT_EQ(h.open()->record.resumed_at, 70000u);
  // A pause never prevents a finish.
  EXPECT_EQ(h.run({EventIn::Cancel{"u", "r"}, EventIn::PauseRequested{}}), Lines{});
  EXPECT_EQ(h.run({EventIn::EffectDone{h.key("b"), ok()}, EventIn::PauseRequested{}}),
            (Lines{"Checkpoint s2", R"(Finish Canceled { by: "u", reason: "r" })"}));
}

TEST(Step, InboxMessagesReachTheNextSuperstepOnly) {
  Harness h(plan_of({"a", "b", "c"}, {e("a", "b"), e("b", "c")}));
  h.start();
  // Messages that arrive during superstep 1 wait in inbox, move into the context as $inbox when
  // superstep 2 opens and are gone from it when superstep 3 opens.
  h.run({EventIn::Inbox{json(R"("one")")}, EventIn::Inbox{json(R"("two")")}});
  EXPECT_EQ(h.state.inputs_seen, 2u);
  h.done("a", ok());
  EXPECT_EQ(h.state.context.json()["$inbox"], json(R"(["one","two"])"));
  EXPECT_TRUE(h.state.inbox.empty());
  h.done("b", ok());
  EXPECT_FALSE(h.state.context.json().contains("$inbox"));
}

TEST(Step, RetriesRedispatchWithinTheSuperstep) {
  Harness h(plan_of({"t"}));
  core::Workflow wf = plan_of({"t"});
  wf.retries["t"] = 2;
  Harness r(wf);
  r.start();
  EXPECT_EQ(r.done("t", fail(FailCause::Timeout), 1), (Lines{"Intent s1 c1000 t#2.0", "Dispatch t#2.0"}));
  EXPECT_EQ(r.done("t", fail(FailCause::Timeout), 2), (Lines{"Intent s1 c1000 t#3.0", "Dispatch t#3.0"}));
  EXPECT_EQ(r.open()->record.dispatched, (std::vector<NodeAttempt>{{0, 1}, {0, 2}, {0, 3}}));
  EXPECT_EQ(r.done("t", fail(FailCause::Timeout, "slow"), 3),
            (Lines{"Checkpoint s1", R"(Finish Failed { node: "t", detail: "Timeout: slow" })"}));

  struct Case {
    FailCause cause;
    bool retried;
  };
  // A retry depends on the cause as well as on the attempts left: of these, ExecutorError alone is
  // tried again, as Timeout is above.
  const Case causes[] = {{FailCause::ExecutorError, true},         {FailCause::SchemaValidationFailed, false},
                         {FailCause::UserAborted, false},          {FailCause::Unknown, false},
                         {FailCause::ContextOverflow, false}};
  for (const Case& c : causes) {
    Harness one(wf);
    one.start();
    one.done("t", fail(c.cause));
    EXPECT_EQ(one.node_state("t") == NodeState::Dispatched, c.retried) << fail_cause_name(c.cause);
  }
  // A canceled run retries nothing.
  Harness canceled(wf);
  canceled.start();
  canceled.run({EventIn::Cancel{"u", "r"}});
  canceled.done("t", fail(FailCause::Timeout));
  EXPECT_EQ(canceled.node_state("t"), NodeState::DoneFailed);
}

TEST(Step, TheLowestFailedNodeIsRecorded) {
  for (bool high_first : {true, false}) {
    Harness h(plan_of({"root", "n1", "n2", "n3", "n4"},
                      {e("root", "n1"), e("root", "n2"), e("root", "n3"), e("root", "n4")}));
    h.start();
    h.done("root", ok());
    if (high_first) {
      // n4 fails first and the superstep stays open for the others; when n1 fails later it
      // replaces n4 in failed because index 1 is lower. In the other order n4 must leave n1 in
      // place.
      h.done("n4", fail(FailCause::UserAborted, "four"));
      h.done("n1", fail(FailCause::UserAborted, "one"));
    } else {
      h.done("n1", fail(FailCause::UserAborted, "one"));
      h.done("n4", fail(FailCause::UserAborted, "four"));
    }
    ASSERT_TRUE(h.state.failed);
    EXPECT_EQ(h.state.failed->first, 1u);
    EXPECT_EQ(h.state.failed->second, "UserAborted: one");
  }
}

TEST(Step, StallBlamesTheDecisionNodeWhoseConditionsAllFailed) {
  Harness stalls(plan_of({"a", "b"}, {e("a", "b", "go")}));
  stalls.start();
  // The condition go is looked up in what a returned. With that single way out false, b dies and
  // nothing is left to run, so the run ends as stalled at a and does not count as completed.
  EXPECT_EQ(stalls.done("a", ok(json(R"({"go":false})"))),
            (Lines{"Checkpoint s1", R"(Finish Stalled { node: "a" })"}));
  EXPECT_EQ(stalls.node_state("b"), NodeState::Dead);

  Harness completes(plan_of({"a", "b", "c"}, {e("a", "b", "go"), e("a", "c")}));
  completes.start();
  completes.done("a", ok(json(R"({"go":false})")));
  EXPECT_EQ(completes.done("c", ok()), (Lines{"Checkpoint s2", "Finish Completed"}));
}

TEST(Step, EdgesRecordOutcomesGenerationsAndDeadPaths) {
  // a -> b (cond), b -> c: a false condition kills b, and b's edge is a dead path.
  Harness dead(plan_of({"a", "b", "c", "d"}, {e("a", "b", "go"), e("b", "c"), e("a", "d")}));
  dead.start();
  dead.done("a", ok(json(R"({"go":false})")));
  const auto* cp = std::get_if<Command::Checkpoint>(&dead.last[0].value);
  ASSERT_NE(cp, nullptr);
  // An entry is edge index, generation and outcome. Edges of the node that ran come first, then
  // the dead paths that follow from them, which puts edge 1 after edge 2.
  EXPECT_EQ(cp->record.edges, (std::vector<EdgeEntry>{{0, 0, EdgeOutcome::CondFalse},
                                                      {2, 0, EdgeOutcome::Fired},
                                                      {1, 0, EdgeOutcome::DeadPath}}));
  EXPECT_EQ(dead.node_state("c"), NodeState::Dead);

  // Dead paths are followed in node order, a node made dead on the way in
  // the same round as the nodes after it: b kills c, c kills d, and only
  // then does e (after c in the plan) kill f.
  Harness order(plan_of({"a", "b", "c", "e", "d", "f"},
                        {e("a", "b", "go"), e("a", "e", "go"), e("b", "c"), e("c", "d"), e("e", "f")}));
  order.start();
  order.done("a", ok(json(R"({"go":false})")));
  const auto* ordered = std::get_if<Command::Checkpoint>(&order.last[0].value);
  ASSERT_NE(ordered, nullptr);
  // b (1) and e (3) die at once. Walking by index, b kills c (2), c is visited next and kills d
  // (4), and only then does e kill f, giving edges 2, 3, 4; handling b and e together before c
  // would give 2, 4, 3.
  EXPECT_EQ(ordered->record.edges,
            (std::vector<EdgeEntry>{{0, 0, EdgeOutcome::CondFalse},
                                    {1, 0, EdgeOutcome::CondFalse},
                                    {2, 0, EdgeOutcome::DeadPath},
                                    {3, 0, EdgeOutcome::DeadPath},
                                    {4, 0, EdgeOutcome::DeadPath}}));

  // A loop a -> b -> a bounded by max_cycles 2 on b -> a, leaving through b -> done.
  Harness loop(plan_of({"a", "b", "done"}, {e("a", "b"), e("b", "a", std::nullopt, 2), e("b", "done", "finished")}));
  loop.start();
  loop.done("a", ok());
  loop.done("b", ok());  // b -> a fires: a is re-armed into generation 1
  EXPECT_EQ(loop.state.node_gen[0], 1u);
  // Attempts go on counting across generations: attempt 1 belongs to generation 0, so the base is
  // 1 and the next dispatch of a is attempt 2. Keys of different generations therefore stay
  // distinct.
  EXPECT_EQ(loop.state.attempt_base[0], 1u);
  const auto* rearm = std::get_if<Command::Checkpoint>(&loop.last[0].value);
  ASSERT_NE(rearm, nullptr);
  EXPECT_EQ(rearm->record.edges[0], (EdgeEntry{1, 1, EdgeOutcome::Fired}));
  loop.done("a", ok(), 2);
  loop.done("b", ok(), 2);
  loop.done("a", ok(), 3);
  loop.done("b", ok(json(R"({"finished":true})")), 3);  // third decision of b -> a: exhausted
  const auto* last = std::get_if<Command::Checkpoint>(&loop.last[0].value);
  ASSERT_NE(last, nullptr);
  // An exhausted edge starts no new generation, so the entry keeps 2, the one reached by the
  // second firing, and edge_fired stays at its cap of 2.
  EXPECT_EQ(last->record.edges[0], (EdgeEntry{1, 2, EdgeOutcome::CycleExhausted}));
  EXPECT_EQ(loop.state.edge_fired[1], 2u);
  EXPECT_EQ(loop.done("done", ok()).back(), "Finish Completed");
}

TEST(Step, RefreshReadinessWaitsForBackEdgesOnlyAfterTheFirstGeneration) {
  Harness h(plan_of({"a", "b"}, {e("a", "b"), e("b", "b", std::nullopt, 1)}));
  SchedulerState& s = h.state;
  s.in_res.resolve(1, 0, EdgeRes::Fired);
  // Edge 1 leads from b to itself and cannot have been decided before b first ran, so in
  // generation 0 the fired edge 0 is enough; waiting for edge 1 as well would block b for good.
  step::refresh_readiness(h.plan, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Ready);
  s.node_state.set(1, NodeState::Waiting);
  s.node_gen.set(1, 1);
  // In generation 1 the back edge counts too and is still undecided, so b waits.
  step::refresh_readiness(h.plan, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Waiting);
  // With both edges decided b is ready: a dead edge does not rule the node out while another one
  // fired.
  s.in_res.resolve(1, 1, EdgeRes::Dead);
  step::refresh_readiness(h.plan, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Ready);
}

TEST(Step, TakeSendSplitsEntriesOffObjectOutputs) {
  core::Json out = json(R"({"$send":{"node":"b"},"x":1})");
  // A single object is taken as a list of one, and the key is removed from out.
  auto entries = step::take_send(out);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(out, json(R"({"x":1})"));
  core::Json arr = json("[1]");
  EXPECT_FALSE(step::take_send(arr));
  core::Json plain = json(R"({"x":1})");
  EXPECT_FALSE(step::take_send(plain));
}

// A spawner `s` that fans out to the host node `w`, which its plan edge
// never reaches by itself.
Harness fanout_plan() { return Harness(plan_of({"s", "w", "c"}, {e("s", "c"), e("s", "w", "never")})); }

core::Json sends(std::size_t n, const char* target = "w") {
  core::Json list = core::Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(core::Json{{"node", target}, {"input", i}});
  return core::Json{{"$send", std::move(list)}};
}

TEST(StepFanOut, SpawnsQueuedTasksAndSettlesTheTarget) {
  Harness h = fanout_plan();
  h.start();
  // The edge to w hangs on the condition never and does not fire; w runs all the same, as task
  // /0000, after the plan's own node c. $send is taken out before the merge, so the context holds
  // k alone.
  EXPECT_EQ(h.done("s", ok(json(R"({"$send":{"node":"w","input":1},"k":"v"})"))),
            (Lines{"Checkpoint s1", "Intent s2 c1000 c#1.0", "Dispatch c#1.0", "Intent s2 c1000 /0000:w#1.0",
                   "Dispatch /0000:w#1.0"}));
  EXPECT_EQ(h.state.context.json(), json(R"({"k":"v"})"));
  EXPECT_EQ(h.state.send_tasks.at("/0000").input, 1);
  EXPECT_EQ(h.node_state("w"), NodeState::Dispatched);
  // A task's path is its parent's path plus a four-digit ordinal. This task spawns in turn, so its
  // child becomes /0000/0000, and the ordinals are counted separately for each parent path.
  h.done("w", ok(json(R"({"w_out":1,"$send":[{"node":"c"}]})")), 1, "/0000");
  EXPECT_EQ(h.node_state("w"), NodeState::DoneOk);
  h.done("c", ok());
  // The task's own output spawned /0000/0000 with an empty input.
  ASSERT_TRUE(h.state.send_tasks.contains("/0000/0000"));
  EXPECT_EQ(h.state.send_tasks.at("/0000/0000").input, core::Json::object());
  EXPECT_EQ(h.state.spawn_counter.at("/0000"), 1u);
  EXPECT_EQ(h.state.context.json()["w_out"], 1);
}

TEST(StepFanOut, EntryCapAndRefusals) {
  struct Case {
    core::Json output;
    std::string failure;  // empty: accepted
  };
  const std::string lead = "ExecutorError: ";
  // A list is checked as a whole before a task is made: the ghost row has two valid entries ahead
  // of the bad one, and still no task is spawned. An empty list is accepted as nothing to spawn,
  // but null is refused.
  const Case cases[] = {
      {sends(4096), ""},
      {sends(4097), lead + "$send spawns 4097 tasks (cap 4096)"},
      {json(R"({"$send":[]})"), ""},
      {json(R"({"$send":null})"), lead + "$send entries must be {\"node\": \"<name>\", \"input\": …}"},
      {json(R"({"$send":["w"]})"), lead + "$send entries must be {\"node\": \"<name>\", \"input\": …}"},
      {json(R"({"$send":[{"node":"w"},{"node":"w"},{"node":"ghost"}]})"), lead + "$send targets unknown node 'ghost'"},
      {json(R"({"$send":{"node":"s"}})"), lead + "$send target 's' is the spawner itself"},
  };
  for (const Case& c : cases) {
    Harness h = fanout_plan();
    h.start();
    h.done("s", ok(c.output));
    if (c.failure.empty()) {
      EXPECT_FALSE(h.state.failed) << c.output.dump().substr(0, 80);
    } else {
      ASSERT_TRUE(h.state.failed) << c.failure;
      EXPECT_EQ(h.state.failed->second, c.failure);
      EXPECT_TRUE(h.state.send_tasks.empty()) << c.failure;
      EXPECT_EQ(h.node_state("s"), NodeState::DoneFailed);
    }
  }
  Harness client = fanout_plan();
  client.set_executor("w", NodeExecutor::Client{"h", "w", true});
  client.start();
  client.done("s", ok(json(R"({"$send":{"node":"w"}})")));
  ASSERT_TRUE(client.state.failed);
  EXPECT_EQ(client.state.failed->second,
            lead + "$send target 'w' is not a Host tool, abstract node, memory read or decision node");
}

TEST(StepFanOut, TheTenThousandAndFirstSpawnUnderOnePathFails) {
  Harness h = fanout_plan();
  // The counter is the next ordinal: 9998 and 9999 are given out, and the third task would need
  // 10000. Unlike the refusals above, this failure comes midway, so the first two tasks remain.
  h.state.spawn_counter[""] = 9998;
  h.start();
  h.done("s", ok(sends(3)));
  ASSERT_TRUE(h.state.failed);
  EXPECT_EQ(h.state.failed->second, "ExecutorError: spawn ordinal space exhausted under '' (9999 max per parent)");
  EXPECT_TRUE(h.state.send_tasks.contains("/9998"));
  EXPECT_TRUE(h.state.send_tasks.contains("/9999"));
  EXPECT_EQ(h.state.send_tasks.size(), 2u);
}

TEST(StepFanOut, ACanceledRunMergesSendAsAnOrdinaryKey) {
  Harness h = fanout_plan();
  h.start();
  h.run({EventIn::Cancel{"u", "r"}});
  // After a cancel no task is spawned and no edge is decided; the output is merged with $send
  // still in it.
  h.done("s", ok(json(R"({"$send":{"node":"w"}})")));
  EXPECT_EQ(h.state.context.json()["$send"], json(R"({"node":"w"})"));
  const auto* cp = std::get_if<Command::Checkpoint>(&h.last[0].value);
  ASSERT_NE(cp, nullptr);
  EXPECT_TRUE(cp->record.edges.empty());
}

TEST(StepFanOut, FailedTaskNamesItsPath) {
  Harness h = fanout_plan();
  h.start();
  h.done("s", ok(sends(2)));
  // /0000 has not reported yet, and still the failure of /0001 is recorded at once and marks w as
  // failed.
  h.done("w", fail(FailCause::UserAborted, "no"), 1, "/0001");
  ASSERT_TRUE(h.state.failed);
  EXPECT_EQ(h.state.failed->second, "UserAborted: no (task /0001)");
  EXPECT_EQ(h.node_state("w"), NodeState::DoneFailed);
}

TEST(StepSubgraph, ParkedChildAsksAreAdoptedThenReplaced) {
  Harness h(plan_of({"sub"}));
  h.set_executor("sub", NodeExecutor::Subgraph{"wf-hash"});
  h.start();
  const char* two = R"({"$parked_asks":[
      {"tool_call_id":"c1","node":"x","tool_name":"t","input":1,"approval":true},
      {"tool_call_id":"c2","node":"y","tool_name":"t","input":2,"approval":false,"expires_at_sec":null}]})";
  // This output offers asks and is not the node's result: sub parks, the child's asks are raised
  // by the parent run, and results stays empty.
  EXPECT_EQ(h.done("sub", ok(json(two))), (Lines{"Checkpoint s1", "RaiseAsks x y"}));
  EXPECT_EQ(h.node_state("sub"), NodeState::AwaitingClient);
  ASSERT_EQ(h.state.pending_asks.size(), 2u);
  // The adopted ask is keyed on the subgraph node with effect number 1, one past the effect that
  // returned it. The number rises when the node parks anew, to 2 for c3.
  EXPECT_EQ(h.state.pending_asks.at("c1").key, h.key("sub", 1, "", 1));
  EXPECT_TRUE(h.open()->results.empty());

  // The answer is the child's output again: it parks anew on one ask.
  const char* one = R"({"$parked_asks":[{"tool_call_id":"c3","node":"z","tool_name":"t","input":3,"approval":true}]})";
  // Answering c1 withdraws c2 as well, since the new output replaces the whole set of asks.
  EXPECT_EQ(h.run({EventIn::AskAnswered{"c1", ok(json(one))}}), (Lines{"Checkpoint s1", "RaiseAsks z"}));
  EXPECT_EQ(h.state.pending_asks.size(), 1u);
  EXPECT_EQ(h.state.announced_asks, (std::set<std::string>{"c3"}));
  EXPECT_EQ(h.state.pending_asks.at("c3").key.effect_seq, 2u);

  // A redispatch withdraws the adopted ask and runs the subgraph again.
  EXPECT_EQ(h.run({EventIn::Redispatch{"c3"}}), (Lines{"Intent s1 c1000 sub#1.2", "Dispatch sub#1.2"}));
  EXPECT_TRUE(h.state.pending_asks.empty());
  EXPECT_EQ(h.done("sub", ok(json(R"({"$parked_asks":[]})")), 1, "", 2), (Lines{"Checkpoint s1", "Finish Completed"}));
  EXPECT_EQ(h.state.context.json()["$parked_asks"], json("[]"));
}

TEST(StepSubgraph, OnlySubgraphOutputsPark) {
  Harness h(plan_of({"tool"}));
  h.start();
  EXPECT_EQ(h.done("tool", ok(json(R"({"$parked_asks":[{"tool_call_id":"c1","node":"x","tool_name":"t","input":1,"approval":true}]})"))),
            (Lines{"Checkpoint s1", "Finish Completed"}));
}

TEST(StepReplay, RecordedBatchesGiveByteIdenticalCheckpoints) {
  core::Workflow wf = plan_of({"s", "w", "ask", "c", "agent"}, {e("s", "ask"), e("ask", "c", "approved"), e("s", "c"),
                                                              e("s", "w", "never"), e("c", "agent")});
  wf.retries["w"] = 1;
  Harness h(wf);
  h.set_executor("ask", NodeExecutor::Client{"h", "approve", true});
  h.set_executor("agent", NodeExecutor::Abstract{{{"calc", "h-calc"}}});
  h.start(json(R"({"n":1})"));
  h.done("s", ok(sends(3)));
  h.run({EventIn::Clock{2000}, EventIn::Inbox{json(R"("steer")")}});
  h.done("w", fail(FailCause::Timeout), 1, "/0000");
  h.done("w", ok(json(R"({"w":1.0})")), 2, "/0000");
  h.done("w", ok(json(R"({"w":2})")), 1, "/0001");
  h.done("w", ok(), 1, "/0002");
  h.run({EventIn::AskAnswered{h.state.pending_asks.begin()->first, ok(json(R"({"approved":true})"))}});
  h.done("c", ok(json("7")));
  // Model turns and tool calls of one agent share a single effect count: turn 0 asks for calc, the
  // tool result is effect 1, and the next turn is effect 2.
  const JournalKey turn0{"run-1", "", "agent", 1, 0, EffectKind::Llm};
  h.run({EventIn::EffectDone{turn0, ok(json(R"({"tool_calls":[{"id":"x","name":"calc","arguments":{"a":1}}]})"))}});
  h.done("agent", ok(json("2")), 1, "", 1);
  const JournalKey turn2{"run-1", "", "agent", 1, 2, EffectKind::Llm};
  h.run({EventIn::EffectDone{turn2, ok(json(R"({"text":"done"})"))}});
  // One checkpoint each comes from the supersteps of s, of c and of agent, and two from the one
  // with ask, which parks and later closes.
  ASSERT_GE(h.checkpoints.size(), 5u);
  EXPECT_EQ(h.last.back().value.index(), 4u);  // finished

  // Executors and retries are not part of the recorded batches, so the second harness has to be
  // set up alike before the events go in.
  Harness again(wf);
  again.set_executor("ask", NodeExecutor::Client{"h", "approve", true});
  again.set_executor("agent", NodeExecutor::Abstract{{{"calc", "h-calc"}}});
  for (const auto& batch : h.batches) again.run(batch);
  EXPECT_EQ(again.checkpoints, h.checkpoints);
  // Each checkpoint reads back and fits the plan.
  for (const std::string& text : h.checkpoints) {
    auto state = read_scheduler_state(*core::parse_buffered(text));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(state->check_fits(h.plan));
    EXPECT_EQ(core::write_sorted(scheduler_state_to_json(*state)), text);
  }
}

}  // namespace
}  // namespace kelno::run_core
