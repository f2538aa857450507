/*
 * Drives an agent node through the two places where a decision model is consulted: choosing which
 * tools to offer before the first model turn, and choosing what to drop or shorten when the
 * transcript must be folded. Each test starts a harness, answers the pending effect under its
 * exact journal key, and then reads the last commands and the stored flow. Effects of one attempt
 * share a sequence counter, so a decision asked at the start takes number 0 and moves the first
 * model turn to 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_core/step/ops.hpp"
#include "run_core/step_harness.hpp"

namespace kelno::run_core {
namespace {

using namespace testing;

// Names follow the index, which lets probabilities() address the same tools and lets tests read a
// kept index as a name.
std::vector<OfferedTool> tools(std::size_t n) {
  std::vector<OfferedTool> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"t" + std::to_string(i), "h" + std::to_string(i)});
  return out;
}

// An empty `calibrated` is a separate state from false; both leave the decider unasked.
Harness agent(std::size_t offered, std::optional<bool> calibrated = true) {
  Harness h(plan_of({"agent"}));
  h.set_executor("agent", NodeExecutor::Abstract{tools(offered)});
  h.env.decider_calibrated = calibrated;
  return h;
}

// The kind is part of the key. Decisions are journaled as Tool effects, so their answers must use
// that kind and not Llm.
JournalKey key(std::uint32_t seq, EffectKind kind) { return JournalKey{"run-1", "", "agent", 1, seq, kind}; }

core::Json probabilities(std::vector<double> ps) {
  core::Json p = core::Json::object();
  for (std::size_t i = 0; i < ps.size(); ++i) p["t" + std::to_string(i)] = ps[i];
  return p;
}

// A refused ranking becomes the single entry "none", which keeps it distinct from a ranking that
// selected nothing.
std::vector<std::string> kept(std::vector<double> ps) {
  auto k = step::narrow_offer(probabilities(ps), tools(ps.size()));
  std::vector<std::string> out;
  if (!k) return {"none"};
  for (std::size_t i : *k) out.push_back("t" + std::to_string(i));
  return out;
}

TEST(OfferNarrowing, AskedOnlyForNineTo255ToolsUnderACalibratedDecider) {
  struct Case {
    std::size_t offered;
    std::optional<bool> calibrated;
    bool asks;
  };
  // The rows sit on both sides of each bound: 8 and 256 tools go straight to the model with the
  // full offer, 9 and 255 are ranked first.
  const Case cases[] = {{8, true, false}, {9, true, true}, {255, true, true}, {256, true, false},
                        {9, false, false}, {9, std::nullopt, false}};
  for (const Case& c : cases) {
    Harness h = agent(c.offered, c.calibrated);
    h.start();
    // Either way the last command is a dispatch; only its executor tells whether a decision or a
    // model turn went out.
    const auto& dispatch = std::get<Command::Dispatch>(h.last.back().value);
    EXPECT_EQ(std::holds_alternative<NodeExecutor::Decide>(dispatch.executor.value), c.asks) << c.offered;
    if (c.asks) {
      EXPECT_EQ(std::get<NodeExecutor::Decide>(dispatch.executor.value), (NodeExecutor::Decide{"", "mg:decide"}));
      EXPECT_EQ(dispatch.key.kind, EffectKind::Tool);
      EXPECT_EQ((*dispatch.input)["decide"]["purpose"], "offer");
      EXPECT_EQ((*dispatch.input)["decide"]["questions"]["tool"]["type"], "choice");
    }
  }
}

TEST(OfferNarrowing, RankingTables) {
  using V = std::vector<std::string>;
  // The eight kept here add up to 0.90. t11 ties with t7 at 0.04 and loses to the lower index. In
  // the next row t10 rises to 0.05 and displaces t7.
  EXPECT_EQ(kept({0.30, 0.20, 0.10, 0.08, 0.07, 0.06, 0.05, 0.04, 0.03, 0.02, 0.01, 0.04}),
            (V{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
  EXPECT_EQ(kept({0.30, 0.20, 0.10, 0.08, 0.07, 0.06, 0.05, 0.04, 0.03, 0.02, 0.05, 0.04}),
            (V{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t10"}));
  // The top eight add up to only 0.85 here, so a ninth tool at 0.05 is kept as well, bringing the
  // sum to 0.90.
  EXPECT_EQ(kept({0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 0.08, 0.07, 0.05, 0.04, 0.03, 0.03}).size(), 9u);
  // Every tool needs a numeric probability. First t2 has none, then it has a string, and both
  // times the ranking is refused as a whole.
  core::Json partial = probabilities({0.1, 0.1});
  EXPECT_FALSE(step::narrow_offer(partial, tools(3)));
  partial["t2"] = "0.3";
  EXPECT_FALSE(step::narrow_offer(partial, tools(3)));
}

TEST(OfferNarrowing, AnswerNarrowsTheOfferOrLeavesItWhole) {
  // The first three probabilities already reach 0.9, yet eight tools stay in the offer. The
  // remaining places among the equal 0.01 entries go to the lowest indices, t4 to t7.
  const core::Json answer = {{"calibrated", true}, {"provider", "local"}, {"model", "m1"}, {"latency_ms", 12},
                             {"answers", {{"tool", {{"probabilities", probabilities({0.5, 0.3, 0.1, 0.04, 0.01, 0.01,
                                                                                      0.01, 0.01, 0.01, 0.01})}}}}}};
  Harness h = agent(10);
  // A blank description counts as none, so the criterion for t1 falls back to the tool's name.
  h.env.tool_descriptions["t1"] = "   ";
  h.env.tool_descriptions["t2"] = "reads files";
  h.start();
  // This refers into the last dispatch, so it is read before the next run replaces those commands.
  const core::Json& request = (*std::get<Command::Dispatch>(h.last.back().value).input)["decide"];
  EXPECT_EQ(request["questions"]["tool"]["criteria"]["t1"], "t1");
  EXPECT_EQ(request["state"]["tools"][2], (core::Json{{"description", "reads files"}, {"name", "t2"}}));
  EXPECT_EQ(h.run({EventIn::EffectDone{key(0, EffectKind::Tool), ok(answer)}}),
            (Lines{"Intent s1 c1000 agent#1.1L", "Dispatch agent#1.1L"}));
  // The stored offer carries the decision's provenance and its sequence number along with the
  // names, and the same object travels in the model turn's input.
  const core::Json& offer = *h.state.abstract_flows.at("0").offer;
  EXPECT_EQ(core::write_sorted(offer),
            R"({"calibrated":true,"latency_ms":12,"model":"m1","provider":"local","seq":0,"tools":["t0","t1","t2","t3","t4","t5","t6","t7"]})");
  EXPECT_EQ((*std::get<Command::Dispatch>(h.last.back().value).input)["offer"], offer);
  // The result follows the order of the original tools, not of the list in the offer: t0 comes
  // first although t2 is named first.
  const auto narrowed = step::narrowed_offer(tools(10), core::Json{{"tools", {"t2", "t0"}}});
  ASSERT_EQ(narrowed.size(), 2u);
  EXPECT_EQ(narrowed[0].tool_name, "t0");

  core::Json uncalibrated = answer;
  // The environment promised a calibrated decider, but the answer itself says otherwise. The
  // answer's flag decides, and no offer is recorded.
  uncalibrated["calibrated"] = false;
  Harness whole = agent(10);
  whole.start();
  whole.run({EventIn::EffectDone{key(0, EffectKind::Tool), ok(uncalibrated)}});
  EXPECT_FALSE(whole.state.abstract_flows.at("0").offer);
}

// A flow whose transcript holds `rounds` tool rounds (one call each) and that
// now needs a fold.
Harness folding_agent(int rounds, std::string big_result = "1") {
  // One offered tool is below the narrowing range, so no decision is asked at the start and
  // sequence 0 belongs to the first model turn.
  Harness h = agent(1);
  h.set_executor("agent", NodeExecutor::Abstract{{{"calc", "h-calc"}}});
  h.env.llm_context_tokens = 8000;
  h.start();
  std::uint32_t seq = 0;
  // Each round uses two sequence numbers, the model turn and then its tool call. Only the last
  // round reports 7000 prompt tokens, so no earlier round asks for a fold. After four rounds the
  // pending decision has sequence 8.
  for (int r = 0; r < rounds; ++r) {
    h.run({EventIn::EffectDone{key(seq++, EffectKind::Llm),
                               EffectOutcome::Success{json(R"({"tool_calls":[{"id":"c)" + std::to_string(r) +
                                                           R"(","name":"calc","arguments":{}}]})"),
                                                      {0, r + 1 == rounds ? 7000u : 100u, 0, 0}}}});
    h.done("agent", ok(core::Json(big_result)), 1, "", seq++);
  }
  return h;
}

// Keyed by the transcript entry of a tool result. The first number of the pair speaks for the
// call, the second for its result.
core::Json fold_answer(std::map<int, std::pair<double, double>> verdicts) {
  core::Json answers = core::Json::object();
  for (const auto& [n, p] : verdicts) {
    answers["keep_call_" + std::to_string(n)] = {{"noul", p.first}};
    answers["keep_result_" + std::to_string(n)] = {{"noul", p.second}};
  }
  return {{"calibrated", true}, {"provider", "local"}, {"model", "m1"}, {"latency_ms", 3}, {"answers", answers}};
}

TEST(DecisionFold, AskedBeforeASummaryAndAppliedToTheTranscript) {
  Harness h = folding_agent(4, std::string(400, 'r'));
  // 9 entries: input, then (assistant, tool) x 4; the window is 1..5.
  const auto& dispatch = std::get<Command::Dispatch>(h.last.back().value);
  ASSERT_TRUE(std::holds_alternative<NodeExecutor::Decide>(dispatch.executor.value));
  const core::Json& request = (*dispatch.input)["decide"];
  // The upper end is exclusive, so entries 1 to 4 are up for decision and the last four stay
  // untouched. Those two rounds give two questions each.
  EXPECT_EQ(request["to"], 5);
  // The request's transcript begins at entry 1, so index 1 is entry 2. The result's text is
  // withheld and only its length is shown.
  EXPECT_EQ(request["state"]["transcript"][1],
            json(R"j({"n":2,"result":"ok, 400 chars (omitted)","role":"tool","tool":"calc"})j"));
  EXPECT_EQ(request["questions"].size(), 4u);
  // Entry 2 (call of 1) dropped with its call, entry 4 truncated.
  h.run({EventIn::EffectDone{key(8, EffectKind::Tool), ok(fold_answer({{2, {0.1, 0.1}}, {4, {0.9, 0.2}}}))}});
  const AbstractFlow& flow = h.state.abstract_flows.at("0");
  // Nine entries lose two and gain the fold note, which makes eight. The note sits right after the
  // input, so the shortened entry 4 is now at index 3.
  ASSERT_EQ(flow.messages.size(), 8u);
  EXPECT_EQ(step::content_text(flow.messages[1]),
            "[Kelno fold 1 (decision): of transcript entries 1..5 of attempt 1, entries [1, 2] were dropped and [4] "
            "truncated to 300 characters by a decision model (local/m1), journaled at effect_seq 8. The full record — "
            "every turn and every tool result — is in this run's journal.]");
  EXPECT_EQ(step::content_text(flow.messages[3]),
            std::string(300, 'r') +
                "… [truncated to 300 of 400 characters by a decision model; the full result is in this run's journal]");
  EXPECT_TRUE(flow.decide_fold_tried);
  EXPECT_EQ(h.state.folds, 1u);
  const FoldRecord& record = h.open()->record.folds.at(0);
  EXPECT_TRUE(record.applied);
  EXPECT_EQ(record.dropped, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(record.truncated, (std::vector<std::size_t>{4}));
  // The next turn goes out without another fold.
  EXPECT_TRUE(std::get<Command::Dispatch>(h.last.back().value).key.kind == EffectKind::Llm);
}

TEST(DecisionFold, UnusableAnswersFallBackToTheSummaryFold) {
  struct Case {
    EffectOutcome outcome;
    std::string reason;
  };
  // An empty reason marks the one row whose fold is applied. A value just above 1 for entry 2
  // voids the whole decision even though entry 4 is valid, and 0.5 on both questions counts as
  // keeping, which leaves nothing to fold.
  const Case cases[] = {
      {fail(FailCause::Timeout, "x"), "the decision failed (Timeout: x)"},
      {ok(json(R"({"calibrated":false,"answers":{}})")),
       "the backend answered uncalibrated — an uncalibrated backend may reorder, never omit"},
      {ok(json(R"({"calibrated":true})")), "the decision carries no answers"},
      {ok(fold_answer({{2, {1.0000001, 0.1}}, {4, {0.5, 0.5}}})), "no valid answer for keep_call_2"},
      {ok(fold_answer({{2, {0.5, 0.5}}, {4, {0.5, 0.5}}})), "the decision kept every entry verbatim"},
      {ok(fold_answer({{2, {0.0, 0.0}}, {4, {0.0, 0.0}}})), ""},
  };
  for (const Case& c : cases) {
    Harness h = folding_agent(4, "short");
    h.run({EventIn::EffectDone{key(8, EffectKind::Tool), c.outcome}});
    const FoldRecord& record = h.open()->record.folds.at(0);
    if (c.reason.empty()) {
      EXPECT_TRUE(record.applied);  // dropped with their calls, never truncated when short
      EXPECT_TRUE(record.truncated.empty());
      continue;
    }
    EXPECT_EQ(record.reason, c.reason);
    EXPECT_FALSE(record.applied);
    // Index 0 is the success outcome. A refused answer still records which model gave it, whereas
    // a failed effect has no model to record.
    EXPECT_EQ(record.provenance.has_value(), c.outcome.value.index() == 0) << c.reason;
    // The fold is still needed: the summary turn follows.
    const auto& dispatch = std::get<Command::Dispatch>(h.last.back().value);
    EXPECT_TRUE(dispatch.input->contains("fold")) << c.reason;
  }
}

}  // namespace
}  // namespace kelno::run_core
