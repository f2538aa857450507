/*
 * Runs a model-driven node from its first turn to its end, with the harness standing in for the
 * model and the tools. Model turns are answered with an EffectDone under an Llm key, tool calls
 * through done(), and both draw on one sequence counter per attempt, so each answer must carry the
 * number its dispatch was given. The tests compare the emitted commands, the flow kept in
 * scheduler state and the final context, covering tool rounds, corrections, budgets, folds and
 * sent tasks.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_core/step/ops.hpp"
#include "run_core/step_harness.hpp"

namespace kelno::run_core {
namespace {

using namespace testing;

// A one-node plan whose node `agent` is model-driven with three offered tools.
Harness agent_plan(std::vector<std::string> nodes = {"agent"}, std::vector<core::WorkflowEdge> edges = {}) {
  Harness h(plan_of(std::move(nodes), std::move(edges)));
  h.set_executor("agent", NodeExecutor::Abstract{{{"web.search", "h-web"}, {"files.read", "h-files"}, {"calc", "h-calc"}}});
  return h;
}

// The task is empty for a planned node and holds the task path for a sent one. A wrong sequence or
// attempt would not match the pending turn.
JournalKey llm(std::uint32_t seq, std::string task = "", std::uint32_t attempt = 1) {
  return JournalKey{"run-1", std::move(task), "agent", attempt, seq, EffectKind::Llm};
}

// Of the usage numbers only the prompt count is set; it is what the flow remembers as
// last_prompt_tokens and what the fold check looks at.
EffectOutcome answer(std::string_view body, std::uint64_t prompt = 0) {
  return EffectOutcome::Success{json(body), {0, prompt, 0, 0}};
}

std::string content_text_of(const core::Json& m) { return step::content_text(m); }

// Flows are keyed by node index, with "@" and the task path added for sent tasks. A finished flow
// leaves the map, so at() throws then, and a reference must not be held across a run that may end
// the flow.
const AbstractFlow& flow(const Harness& h, const std::string& key = "0") { return h.state.abstract_flows.at(key); }

// Works only while the last command is a dispatch; after a Finish the std::get throws.
const core::Json& last_input(const Harness& h) {
  return *std::get<Command::Dispatch>(h.last.back().value).input;
}

TEST(Flow, FirstTurnCarriesTheInputMessageAndAFinalObjectCompletes) {
  Harness h = agent_plan();
  // The intent comes before its dispatch, so the journal knows of an effect before it goes out. In
  // "agent#1.0L" the numbers are attempt and sequence, and L marks a model turn.
  EXPECT_EQ(h.start(json(R"({"goal":"x"})")), (Lines{"Intent s1 c1000 agent#1.0L", "Dispatch agent#1.0L"}));
  EXPECT_EQ(core::write_sorted(last_input(h)),
            R"({"messages":[{"content":{"instruction":"agent","state":{"goal":"x"}},"role":"user"}]})");
  EXPECT_EQ(flow(h).next_effect_seq, 1u);
  EXPECT_EQ(h.open()->record.dispatched, (std::vector<NodeAttempt>{{0, 1}}));
  // The final text is itself parsed as JSON, surrounding blanks included. Being an object, its
  // members go directly into the context.
  EXPECT_EQ(h.run({EventIn::EffectDone{llm(0), answer(R"({"text":" {\"done\": true} "})")}}),
            (Lines{"Checkpoint s1", "Finish Completed"}));
  EXPECT_EQ(h.state.context.json()["done"], true);
  EXPECT_TRUE(h.state.abstract_flows.empty());
}

TEST(Flow, NonObjectFinalTextLandsUnderTheNodeId) {
  for (const char* text : {R"({"text":"42"})", R"({"text":"[1]"})", "{}"}) {
    Harness h = agent_plan();
    h.start();
    h.run({EventIn::EffectDone{llm(0), answer(text)}});
    // The text is kept as a string and not converted: "42" lands as the string, not the number. An
    // answer without text yields an empty string.
    const core::Json expected = std::string(text) == "{}" ? core::Json("") : json(text)["text"];
    EXPECT_EQ(h.state.context.json()["agent"], expected) << text;
  }
}

TEST(Flow, ToolRoundDispatchesInOrderAndReturnsResultsInDispatchOrder) {
  Harness h = agent_plan();
  h.start();
  // The three calls mix both spellings, web_search and files.read, and both resolve.
  const char* calls = R"({"text":"looking","provider_content":{"raw":1},"tool_calls":[
      {"id":"c1","name":"web_search","arguments":{"q":"a"}},
      {"id":"c2","name":"calc","arguments":{"x":1}},
      {"id":"c3","name":"files.read","arguments":{"p":"/f"}}]})";
  EXPECT_EQ(h.run({EventIn::EffectDone{llm(0), answer(calls, 300)}}),
            (Lines{"Intent s1 c1000 agent#1.1", "Dispatch agent#1.1", "Intent s1 c1000 agent#1.2", "Dispatch agent#1.2",
                   "Intent s1 c1000 agent#1.3", "Dispatch agent#1.3"}));
  // Intents and dispatches alternate, so index 1 is the first call's dispatch.
  const auto& first = std::get<Command::Dispatch>(h.last[1].value);
  EXPECT_EQ(std::get<NodeExecutor::Host>(first.executor.value).tool_name, "web.search");
  EXPECT_EQ(std::get<NodeExecutor::Host>(first.executor.value).tool_hash, "h-web");
  EXPECT_EQ(flow(h).last_prompt_tokens, 300u);
  // The transcript keeps the resolved name, while the provider's own content is carried along
  // unchanged.
  EXPECT_EQ(flow(h).messages.back()["tool_calls"][0]["name"], "web.search");
  EXPECT_EQ(flow(h).messages.back()["provider_content"], json(R"({"raw":1})"));

  // Results arrive as 3, 1, 2. Nothing is emitted until the last one is in; then the next model
  // turn takes sequence 4.
  EXPECT_TRUE(h.done("agent", ok(json("\"three\"")), 1, "", 3).empty());
  EXPECT_TRUE(h.done("agent", fail(FailCause::Timeout, "slow"), 1, "", 1).empty());
  EXPECT_EQ(h.done("agent", ok(json("2")), 1, "", 2), (Lines{"Intent s1 c1000 agent#1.4L", "Dispatch agent#1.4L"}));
  const core::Json& messages = last_input(h)["messages"];
  // The input, the assistant turn and three results. The timed-out call does not fail the node;
  // the model sees it as an error result in the place of its call, c1.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(core::write_sorted(messages[2]),
            R"({"content":"Timeout: slow","is_error":true,"role":"tool","tool_call_id":"c1"})");
  EXPECT_EQ(messages[3]["content"], 2);
  EXPECT_EQ(messages[4]["content"], "three");
}

TEST(Flow, CorrectiveNotesAndTheSecondUnknownToolFails) {
  Harness h = agent_plan();
  // Rejects every call to calc and accepts the other tools, so a refusal for another tool must
  // come from a different check.
  h.env.validate_args = [](std::string_view tool, const core::Json&) -> std::optional<std::string> {
    if (tool == "calc") return std::string("x is required");
    return std::nullopt;
  };
  h.start();
  h.run({EventIn::EffectDone{llm(0), answer(R"({"tool_calls":[{"id":"1","name":"shell","arguments":{}}]})")}});
  EXPECT_EQ(flow(h).unknown_strikes, 1u);
  EXPECT_EQ(content_text_of(flow(h).messages.back()),
            R"(Unknown tool(s) ["shell"]; choose among: ["web_search", "files_read", "calc"])");
  // One bad call holds back the whole round. The valid web.search call is not dispatched either,
  // which is why the next model turn has sequence 2.
  h.run({EventIn::EffectDone{llm(1), answer(R"({"tool_calls":[{"id":"1","name":"web.search","arguments":{}},{"id":"2","name":"calc","arguments":{}}]})")}});
  EXPECT_EQ(content_text_of(flow(h).messages.back()),
            "Arguments for tool 'calc' failed validation (x is required). Correct the call and try again.");
  // Arguments given as the string "{}" are refused before the validator matters, since it would
  // accept files.read.
  h.run({EventIn::EffectDone{llm(2), answer(R"({"tool_calls":[{"name":"files.read","arguments":"{}"}]})")}});
  EXPECT_EQ(content_text_of(flow(h).messages.back()),
            "Arguments for tool 'files.read' failed validation (arguments are not a JSON object). Correct the call and "
            "try again.");
  h.run({EventIn::EffectDone{llm(3), fail(FailCause::SchemaValidationFailed, "bad json")}});
  EXPECT_EQ(content_text_of(flow(h).messages.back()),
            "Your previous output failed validation: bad json. Correct it and answer again.");
  // The first unknown tool was four turns ago. The corrective turns in between did not clear that
  // strike, so this one ends the run.
  EXPECT_EQ(h.run({EventIn::EffectDone{llm(4), answer(R"({"tool_calls":[{"name":"rm"}]})")}}).back(),
            R"(Finish Failed { node: "agent", detail: "ExecutorError: model called unknown tool(s) [\"rm\"] after a corrective re-prompt" })");
}

TEST(Flow, EffectCapAndTokenBudget) {
  Harness capped = agent_plan();
  // Failed turns count as effects. Sequences 0 and 1 use up the cap of 2, and the third turn is
  // refused instead of sent.
  capped.env.max_effects_per_attempt = 2;
  capped.start();
  capped.run({EventIn::EffectDone{llm(0), fail(FailCause::Timeout)}});
  EXPECT_EQ(capped.run({EventIn::EffectDone{llm(1), fail(FailCause::Timeout)}}).back(),
            R"(Finish Failed { node: "agent", detail: "ExecutorError: llm loop exceeded max_effects_per_attempt" })");

  Harness budget = agent_plan();
  budget.env.max_tokens = 1000;
  budget.env.llm_max_tokens = 500;
  budget.start();
  // 400 in + 100 out + 500 reserve = 1000: the next turn still goes out.
  EXPECT_EQ(budget.run({EventIn::EffectDone{llm(0), EffectOutcome::Success{json(R"({"tool_calls":[{"name":"calc","arguments":{}}]})"), {0, 400, 100, 0}}}}).size(), 2u);
  EXPECT_EQ(budget.done("agent", ok(json("1")), 1, "", 1), (Lines{"Intent s1 c1000 agent#1.2L", "Dispatch agent#1.2L"}));

  Harness tight = agent_plan();
  tight.env.max_tokens = 1000;
  // One more token of reserve gives 400 + 100 + 501 = 1001, over the limit of 1000. The tool call
  // still goes out, because the reserve is checked only when the next model turn is due.
  tight.env.llm_max_tokens = 501;
  tight.start();
  EXPECT_EQ(tight.run({EventIn::EffectDone{llm(0), EffectOutcome::Success{json(R"({"tool_calls":[{"name":"calc","arguments":{}}]})"), {0, 400, 100, 0}}}}).size(), 2u);
  EXPECT_EQ(tight.done("agent", ok(json("1")), 1, "", 1), (Lines{"Checkpoint s1", "Finish BudgetExhausted { axis: Tokens }"}));
  EXPECT_EQ(tight.state.exhausted, BudgetAxis::Tokens);
}

// A turn the driver ended at the run's wall budget fails as a timeout: past
// the budget the run ends on it, short of it (a clock a little behind) the
// model is asked again. A turn a cancel ended is asked again only should
// the run go on; with the cancel in the batch it ends canceled.
TEST(Flow, TurnsEndedByTheWallBudgetOrACancel) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> max_wall_ms;
    std::uint64_t clock;
    FailCause cause;
    bool with_cancel;
    std::string last;
  };
  // The run starts at clock 1000, so a budget of 500 ends at 1500. The rows for 1499 and 1500 show
  // that reaching the limit exactly already exhausts it.
  const std::vector<Case> cases{
      {"past the budget", 500, 1600, FailCause::Timeout, false, "Finish BudgetExhausted { axis: WallMs }"},
      {"at the budget", 500, 1500, FailCause::Timeout, false, "Finish BudgetExhausted { axis: WallMs }"},
      {"short of the budget", 500, 1499, FailCause::Timeout, false, "Dispatch agent#1.1L"},
      {"no budget", std::nullopt, 90000, FailCause::Timeout, false, "Dispatch agent#1.1L"},
      {"aborted, cancel along", std::nullopt, 1200, FailCause::UserAborted, true,
       R"(Finish Canceled { by: "u", reason: "stop" })"},
      {"aborted alone", std::nullopt, 1200, FailCause::UserAborted, false, "Dispatch agent#1.1L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = agent_plan();
    h.env.max_wall_ms = c.max_wall_ms;
    h.start();
    std::vector<EventIn> batch{EventIn::Clock{c.clock}, EventIn::EffectDone{llm(0), fail(c.cause)}};
    // The cancel is queued after the aborted turn, yet it still wins over asking the model again.
    if (c.with_cancel) batch.push_back(EventIn::Cancel{"u", "stop"});
    EXPECT_EQ(h.run(std::move(batch)).back(), c.last);
  }
}

TEST(Flow, ToolCallBudgetPutsCallsBackInOrder) {
  Harness h = agent_plan();
  // With one call already spent, a limit of 2 leaves room for one. Call a goes out, and b and c
  // wait.
  h.env.max_tool_calls = 2;
  h.state.spent.tool_calls = 1;
  h.start();
  h.run({EventIn::EffectDone{llm(0), answer(R"({"tool_calls":[{"id":"a","name":"calc","arguments":{}},{"id":"b","name":"calc","arguments":{}},{"id":"c","name":"calc","arguments":{}}]})")}});
  EXPECT_EQ(h.state.spent.tool_calls, 2u);
  EXPECT_EQ(h.state.exhausted, BudgetAxis::ToolCalls);
  // The unsent calls stay in the flow as its open need, in the model's order, so they are not lost
  // when the budget runs out.
  const auto& waiting = std::get<FlowNeed::Tools>(flow(h).need->value).calls;
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].model_call_id, "b");
  EXPECT_EQ(waiting[1].model_call_id, "c");
}

TEST(Flow, SummaryFoldReplacesTheOlderTranscript) {
  Harness h = agent_plan();
  h.env.llm_context_tokens = 8000;
  h.env.llm_max_tokens = 1024;
  h.start();
  // Four tool rounds make a transcript of 1 + 4 * 2 = 9 entries.
  for (std::uint32_t round = 0; round < 4; ++round) {
    // Model turns take the even sequence numbers and tool calls the odd ones. At 100 prompt tokens
    // these rounds stay far from the 8000 limit.
    h.run({EventIn::EffectDone{llm(round * 2), answer(R"({"tool_calls":[{"id":"t","name":"calc","arguments":{}}]})", 100)}});
    h.done("agent", ok(json("1")), 1, "", round * 2 + 1);
  }
  // 6977 + 1024 > 8000: the next turn is a summary over entries 1 .. 4.
  EXPECT_EQ(h.run({EventIn::EffectDone{llm(8), answer(R"({"tool_calls":[{"id":"t","name":"calc","arguments":{}}]})", 6977)}}).size(), 2u);
  EXPECT_EQ(h.done("agent", ok(json("1")), 1, "", 9), (Lines{"Intent s1 c1000 agent#1.10L", "Dispatch agent#1.10L"}));
  const core::Json& input = last_input(h);
  // The fifth round brings the transcript to 11 entries. The last four are kept and the input
  // stays, so the window runs from 1 up to but not including 7.
  EXPECT_EQ(input["fold"], json(R"({"from":1,"prompt_v":1,"seq":10,"to":7})"));
  EXPECT_EQ(input["messages"].size(), 7u);  // entries 1..6 and the request
  // The open fold remembers its window and its sequence, so the answer to sequence 10 is taken as
  // a summary and not as the node's final text.
  EXPECT_EQ(flow(h).folding, (FoldInFlight{1, 7, 10}));
  h.run({EventIn::EffectDone{llm(10), answer(R"({"text":"so far: 4 sums"})")}});
  const AbstractFlow& folded = flow(h);
  // Eleven entries minus the six folded ones plus the note.
  ASSERT_EQ(folded.messages.size(), 6u);  // input, note, kept tail of four
  EXPECT_EQ(content_text_of(folded.messages[1]),
            "[Kelno fold 1: transcript entries 1..7 of attempt 1 were replaced by this summary, journaled at "
            "effect_seq 10. The full record — every turn and every tool result — is in this run's journal.]\n"
            "so far: 4 sums");
  EXPECT_EQ(folded.folds, 1u);
  EXPECT_EQ(h.state.folds, 1u);
  // The old count of 6977 described the transcript before the fold. Were it kept, the next turn
  // would look too large again.
  EXPECT_EQ(folded.last_prompt_tokens, 0u);
}

TEST(Flow, ForcedFoldOnASmallTranscriptIsRunE024) {
  Harness h = agent_plan();
  h.start();
  // The provider's refusal demands a fold whatever the counted tokens say. The transcript holds
  // only the input, so there is nothing to fold and the node fails. The count reads 0 because no
  // turn has succeeded yet.
  const std::string out = h.run({EventIn::EffectDone{llm(0), fail(FailCause::ContextOverflow)}}).back();
  EXPECT_EQ(out, "Finish Failed { node: \"agent\", detail: \"RUN-E024: node 'agent' has a transcript the model reported "
                 "at 0 prompt tokens against the provider's own limit, which it refused the request against, and "
                 "nothing is left to fold — the node's input and the kept tail alone exceed it. Raise "
                 "llm_context_tokens, bound oversized tool results (llm_tool_result_chars), or split the node\" }");
}

TEST(Flow, SendTaskFlowsAreKeyedByTaskAndSettleTheTask) {
  // The "never" edge keeps the agent from running as a planned node, so it starts only through the
  // $send in the output of s.
  Harness h(plan_of({"s", "agent", "end"}, {e("s", "end"), e("s", "agent", "never")}));
  h.set_executor("agent", NodeExecutor::Abstract{{}});
  h.start();
  h.done("s", ok(json(R"({"$send":{"node":"agent","input":{"n":1}}})")));
  // The agent is node 1 in plan order, and /0000 is the path of the first sent task.
  ASSERT_TRUE(h.state.abstract_flows.contains("1@/0000"));
  EXPECT_EQ(h.open()->record.task_dispatched, (std::vector<TaskAttempt>{{"/0000", 1}}));
  // The planned node finishes first while the task's flow is still open; the task's answer then
  // arrives under its own path.
  h.done("end", ok());
  h.run({EventIn::EffectDone{llm(0, "/0000"), answer(R"({"text":"{\"agent_out\":1}"})")}});
  EXPECT_EQ(h.state.send_tasks.at("/0000").state, SendTaskState::Done);
  EXPECT_EQ(h.last.back().value.index(), 4u);
  EXPECT_EQ(h.state.context.json()["agent_out"], 1);
}

TEST(Flow, BoundToolContent) {
  struct Case {
    core::Json content;
    std::optional<std::uint64_t> bound;
    std::string out;
  };
  // Each accent is two bytes but one character, so 20 of them make 40 bytes. This tells a count of
  // characters from a count of bytes.
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xC3\xA9";
  // Content over the bound becomes a head and a tail of half the bound each, rounded down, so 5
  // keeps "ab" and "fg". A length equal to the bound passes unchanged, and no bound means no cut.
  // Objects are measured as serialised text: {"k":"vvvv"} is 12 characters. The five accents kept
  // on each side are the 10 bytes that substr takes.
  const Case cases[] = {
      {"abcdefghijkl", 10, R"({"chars":12,"head":"abcde","journal":{"attempt":2,"effect_seq":7},"tail":"hijkl","truncated":true})"},
      {"abcdefghijkl", 12, R"("abcdefghijkl")"},
      {"abcdefg", 5, R"({"chars":7,"head":"ab","journal":{"attempt":2,"effect_seq":7},"tail":"fg","truncated":true})"},
      {"x", 0, R"({"chars":1,"head":"","journal":{"attempt":2,"effect_seq":7},"tail":"","truncated":true})"},
      {"", 0, R"("")"},
      {json(R"({"k":"vvvv"})"), 6, R"({"chars":12,"head":"{\"k","journal":{"attempt":2,"effect_seq":7},"tail":"v\"}","truncated":true})"},
      {accents, 10, "{\"chars\":20,\"head\":\"" + accents.substr(0, 10) + "\",\"journal\":{\"attempt\":2,\"effect_seq\":7},\"tail\":\"" +
                        accents.substr(0, 10) + "\",\"truncated\":true}"},
      {"anything", std::nullopt, R"("anything")"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::write_sorted(step::bound_tool_content(c.content, c.bound, 2, 7)), c.out);
}

TEST(Flow, OwnersAndContentText) {
  SchedulerState s;
  for (const char* key : {"3@/0001", "3", "2@/0005", "4"}) s.abstract_flows[key] = AbstractFlow{};
  // Flow "4" is given no need and is therefore missing from the owners. The rest come out by node
  // index, with a node's own flow before its tasks.
  for (const char* key : {"3@/0001", "3", "2@/0005"}) s.abstract_flows[key].need = FlowNeed(FlowNeed::NextTurn{});
  EXPECT_EQ(step::flow_owners(s), (std::vector<std::pair<std::size_t, std::string>>{{2, "/0005"}, {3, ""}, {3, "/0001"}}));
  // String content is returned as it is and an object as serialised JSON. A message without
  // content, or a value that is no object, gives an empty string.
  EXPECT_EQ(step::content_text(json(R"({"content":"hi"})")), "hi");
  EXPECT_EQ(step::content_text(json(R"({"content":{"a":1}})")), R"({"a":1})");
  EXPECT_EQ(step::content_text(json(R"({"role":"x"})")), "");
  EXPECT_EQ(step::content_text(json("[1]")), "");
}

}  // namespace
}  // namespace kelno::run_core
