// The discovery leg over a fake memory, a scripted model and a scripted
// decision model.
#include <gtest/gtest.h>

#include <functional>

#include "core/json/json_reader.hpp"
#include "leg_substrate.hpp"
#include "loop/engine/discovery/discover.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// Answers each op from a table; records every request.
class ScriptedModel final : public llm::LlmBackend {
 public:
  // Reply text by op. An op without an entry is answered with "not json", so a forgotten reply
  // shows up as an unreadable answer, not as a failed call.
  std::map<std::string, std::string> replies;
  // Ops listed here fail even when they have a reply in the table.
  std::set<std::string> failing;
  mutable std::vector<Json> sent;

  std::string model() const override { return "scripted-1"; }
  // The request is logged before the failure check, so failed calls appear in sent as well.
  std::expected<std::string, LoopError> complete(std::string_view prompt) const override {
    auto request = core::parse_json(prompt);
    EXPECT_TRUE(request);
    sent.push_back(*request);
    const std::string op = (*request)["op"].get<std::string>();
    if (failing.contains(op)) return std::unexpected(LoopError::llm("down"));
    const auto it = replies.find(op);
    return it == replies.end() ? std::string("not json") : it->second;
  }
  // Finds the first request for an op since the test began, not the latest, which matters in tests
  // that call run more than once. The pointer goes into sent and may dangle once another request
  // is logged.
  const Json* request(std::string_view op) const {
    for (const auto& r : sent)
      if (r["op"] == op) return &r;
    return nullptr;
  }
};

// Decision backend driven by a function. The answer has to be set before the first decide, since
// calling an empty std::function throws. Failed requests count in calls too.
class Transport final : public DecisionTransport {
 public:
  std::function<std::expected<std::string, LoopError>(const Json&)> answer;
  bool is_calibrated = true;
  mutable int calls = 0;
  std::expected<std::string, LoopError> decide(std::string_view request) const override {
    ++calls;
    return answer(*core::parse_json(request));
  }
  bool calibrated() const override { return is_calibrated; }
  std::string describe() const override { return "scripted-decider"; }
};

Json drafts_reply(Json drafts) { return Json{{"recommendations", std::move(drafts)}}; }

// The test framework builds a new fixture for each test, so grains, replies and policy never carry
// over between tests. Within one test they do carry over from run to run.
class Discovery : public ::testing::Test {
 protected:
  testing::LegSubstrate substrate;
  ScriptedModel model;
  Policy policy;
  LlmFunnel funnel;
  std::unique_ptr<Decider> decider;
  Transport* transport = nullptr;

  // Off by default so that the instructions and the bundle hold no skill or plan parts; a test
  // that needs them turns them on.
  void SetUp() override { policy.skills.enabled = policy.plans.enabled = false; }

  // Replaces any earlier decider and so frees its transport; the transport pointer then refers to
  // the new one only.
  void install_decider(std::function<std::expected<std::string, LoopError>(const Json&)> answer, bool calibrated) {
    auto t = std::make_unique<Transport>();
    t->answer = std::move(answer);
    t->is_calibrated = calibrated;
    // Read before the move below empties t.
    transport = t.get();
    decider = std::make_unique<Decider>(std::move(t), 16);
  }
  // Runs the leg once. The funnel starts from zero each time so that its counts describe this run
  // alone, while model.sent keeps growing.
  std::vector<Recommendation> run(std::vector<Recommendation> findings = {}) {
    funnel = LlmFunnel{};
    // The decider pointer is null unless install_decider was called, and grounding then goes to
    // the model's "ground" request.
    const DiscoveryLegs legs{model, nullptr, decider.get(), policy};
    return run_discovery(legs, substrate, findings, GrainQuery{}, {}, 5000, funnel);
  }
  // The address takes its suffix from the number of grains already stored, so repeated calls do
  // not reuse one. The objects o0, o1 and so on let a test see which facts were taken.
  void facts(int n, std::string ns = "ns") {
    for (int i = 0; i < n; ++i)
      substrate.add(grain(addr("fa" + std::to_string(substrate.grains.size())), "fact", ns, 1,
                          {{"subject", "alice"}, {"relation", "r"}, {"object", "o" + std::to_string(i)}}));
  }
  std::size_t evidence_sent() const { return model.request("discover")->at("evidence").size(); }
};

TEST_F(Discovery, NothingToBundleSendsNothing) {
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(model.sent.empty());
  EXPECT_EQ(funnel, LlmFunnel{});
}

// Each source offers more than its share: 30 cited facts, 20 failed tool calls and 7 fold
// summaries. The order in the bundle then shows which source filled which slots.
TEST_F(Discovery, BundleSourcesKeepTheirCaps) {
  std::vector<std::string> cited;
  for (int i = 0; i < 30; ++i) {
    cited.push_back(addr("c1" + std::to_string(i)));
    substrate.add(grain(cited.back(), "fact", "ns", 1, {{"text", "cited"}}));
  }
  for (int i = 0; i < 20; ++i)
    substrate.add(grain(addr("70" + std::to_string(i)), "tool", "ns", 1, {{"tool_name", "t"}, {"is_error", true}}));
  substrate.add(grain(addr("7a"), "tool", "ns", 1, {{"tool_name", "ok"}}));
  for (int i = 0; i < 7; ++i)
    substrate.add(grain(addr("b0" + std::to_string(i)), "observation", "agent:harness", 1,
                        {{"observation_kind", "fold_summary"}, {"text", "fold"}}));
  Recommendation finding;
  finding.analyzer = "loop.x/1";
  // The finding cites all 30 facts. Those beyond its cap of 24 are not lost; they come in again at
  // the end as ordinary facts.
  finding.evidence = cited;
  policy.skills.enabled = true;
  model.replies["discover"] = "[]";
  run({finding});
  const Json& evidence = model.request("discover")->at("evidence");
  ASSERT_EQ(evidence.size(), 46u);
  // 24 cited, then 16 failed tools (the successful one never enters), then
  // no fold (the bundle holds 40), then the 6 facts not yet bundled.
  EXPECT_EQ(evidence[23]["text"], "cited");
  // These grains carry no error text, so nothing follows the colon.
  EXPECT_EQ(evidence[24]["text"], "tool t error: ");
  EXPECT_EQ(evidence[39]["text"], "tool t error: ");
  EXPECT_EQ(evidence[40]["text"], "cited");
  for (const auto& item : evidence) EXPECT_NE(item["text"], "tool ok ok: ");
  EXPECT_EQ(funnel.evidence, 46u);
  EXPECT_EQ(funnel.proposed, 0u);
}

// Without findings or failed tools the bundle takes 6 folds, then 42 of the 50 observations to
// reach 48, then 16 of the 20 facts to reach 64.
TEST_F(Discovery, FoldSummariesObservationsAndFacts) {
  for (int i = 0; i < 7; ++i)
    substrate.add(grain(addr("b0" + std::to_string(i)), "observation", "agent:harness", 1,
                        {{"observation_kind", "fold_summary"}, {"text", "fold"}}));
  for (int i = 0; i < 50; ++i)
    substrate.add(grain(addr("0b" + std::to_string(i)), "observation", "ns", 1, {{"text", "obs"}}));
  facts(20);
  substrate.add(grain(addr("7a"), "tool", "ns", 1, {{"tool_name", "ok"}}));
  model.replies["discover"] = "[]";
  run();
  const Json& evidence = model.request("discover")->at("evidence");
  ASSERT_EQ(evidence.size(), 64u);
  EXPECT_EQ(evidence[0]["text"], "fold");  // named namespaces or not
  EXPECT_EQ(evidence[5]["text"], "fold");
  EXPECT_EQ(evidence[6]["text"], "obs");   // a seventh fold is not taken
  EXPECT_EQ(evidence[47]["text"], "obs");  // observations to 48
  EXPECT_EQ(evidence[48]["text"], "alice r o0");
  EXPECT_EQ(evidence[63]["text"], "alice r o15");
  // Skills and plans off: neither template, no successful tool call.
  const std::string instructions = model.request("discover")->at("instructions");
  EXPECT_EQ(instructions.find("(6)"), std::string::npos);
  EXPECT_EQ(instructions.find("(7)"), std::string::npos);
}

// Seven drafts, most of them built to leave the funnel at a different stage. The four facts make
// e1 to e4 valid references, while e99 names nothing.
TEST_F(Discovery, TheFunnelCountsEveryDrop) {
  facts(3);
  substrate.add(grain(addr("fb"), "fact", "ns", 1, {{"subject", "alice"}, {"relation", "lesson"}, {"object", "Refund before you cancel"}}));
  // A draft with fewer than two sources is not dropped; it loses its proposal and goes on as
  // advice.
  policy.min_evidence = 2;
  policy.near_duplicate = NearDuplicateMode::Suppress;
  Json drafts = Json::array();
  drafts.push_back({{"summary", "uncited"}, {"target", "entity:alice"}, {"evidence", {"e99"}}});
  drafts.push_back({{"summary", "doc target"}, {"target", "doc:readme"}, {"evidence", {"e1"}}});
  // Has enough evidence, but a tool target without a proposal is dropped, and counts under
  // dropped_target with the doc target.
  drafts.push_back({{"summary", "tool without proposal"}, {"target", "tool:fetch"}, {"evidence", {"e1", "e2"}}});
  drafts.push_back({{"summary", "thin"}, {"target", "entity:alice"}, {"evidence", {"e1"}},
                    {"proposal", {{"kind", "lesson"}, {"lesson", "never stored"}}}});
  // Differs from the stored lesson only in letter case and the final mark, so suppress mode drops
  // it despite its 0.95 confidence.
  drafts.push_back({{"summary", "repeat"}, {"target", "entity:alice"}, {"evidence", {"e1", "e2"}},
                    {"proposal", {{"kind", "lesson"}, {"lesson", "refund before you cancel!"}}}});
  drafts.push_back({{"summary", "unsure"}, {"target", "entity:alice"}, {"evidence", {"e2", "e3"}}});
  // References are trimmed and compared without regard to case, so " E3 " repeats e3 and two
  // sources remain, just enough for the minimum. Blank guidance is treated as none.
  drafts.push_back({{"summary", "good"}, {"target", "entity:people/alice"}, {"evidence", {"e3", " E3 ", "e4"}},
                    {"guidance", "   "},
                    {"proposal", {{"kind", "fact"}, {"relation", "prefers"}, {"object", "tea"}}}});
  model.replies["discover"] = drafts_reply(drafts).dump();
  // Ids are positions among the four drafts that survived citation, not among the seven proposed:
  // 0 is "thin", 1 "repeat", 2 "unsure", 3 "good".
  model.replies["ground"] = R"({"results":[{"id":0,"supported":true},{"id":1,"supported":true},{"id":2,"supported":true},)"
                            R"({"id":3,"supported":true},{"id":9,"supported":true}]})";
  // The draft "unsure" is marked keep and so counts as kept, but 0.7 is too low to store. The 1.4
  // for "good" is clamped to 1.
  model.replies["verify"] = R"({"results":[{"id":0,"keep":true,"confidence":0.9},{"id":1,"keep":true,"confidence":0.95},)"
                            R"({"id":2,"keep":true,"confidence":0.7},{"id":3,"keep":true,"confidence":1.4}]})";
  const auto recs = run();

  // The counts have to add up: 7 proposed less 1 uncited and 2 bad targets gives 4 cited; 4 kept
  // less 1 near duplicate and 1 with low confidence gives 2 stored.
  EXPECT_EQ(funnel.proposed, 7u);
  EXPECT_EQ(funnel.dropped_uncited, 1u);
  EXPECT_EQ(funnel.dropped_target, 2u);
  EXPECT_EQ(funnel.advisory_thin_evidence, 1u);
  EXPECT_EQ(funnel.cited, 4u);
  EXPECT_EQ(funnel.ground_verdicts, 5u);
  EXPECT_EQ(funnel.grounded, 4u);  // id 9 names no draft
  EXPECT_EQ(funnel.kept, 4u);
  EXPECT_EQ(funnel.dropped_near_duplicate, 1u);
  EXPECT_FALSE(funnel.ground_call_failed);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(funnel.stored, 2u);

  // The thin draft stays advisory; the good one is a fact at confidence 1.
  EXPECT_EQ(recs[0].summary.template_id, "llm.discover");
  EXPECT_EQ(recs[1].summary.template_id, "llm.fact");
  EXPECT_EQ(recs[1].confidence, 1.0);
  EXPECT_EQ(recs[1].target_ref, "entity:people/alice");
  EXPECT_EQ(recs[1].evidence.size(), 2u);  // e3 once
  EXPECT_FALSE(recs[1].guidance);
  EXPECT_EQ(recs[1].origin, Origin::llm("scripted-1"));

  // The verify request holds only grounded drafts, with their claims.
  const Json& verify = *model.request("verify");
  ASSERT_EQ(verify["findings"].size(), 4u);
  // The claim joins the summary with the proposal written out in words, so the verifier judges
  // what would be stored. The subject is "alice", the part after the slash, while the target keeps
  // its full path.
  EXPECT_EQ(verify["findings"][3]["summary"], "good Proposed fact to record: alice prefers \"tea\"");
  EXPECT_EQ(verify["findings"][3]["target"], "entity:people/alice");
}

// Leaves the policy's near_duplicate setting untouched: the recommendation is stored, under a
// template of its own that names the match.
TEST_F(Discovery, NearDuplicatesAreFlaggedInFlagMode) {
  facts(1);
  const std::string old = addr("fb");
  // The subject " Alice" still matches the target alice, so subjects are compared without outer
  // spaces and letter case.
  substrate.add(grain(old, "fact", "ns", 1, {{"subject", " Alice"}, {"relation", "lesson"}, {"object", "Refund before you cancel"}}));
  model.replies["discover"] = drafts_reply({{{"summary", "s"}, {"target", "entity:alice"}, {"evidence", {"e1"}},
                                             {"proposal", {{"kind", "lesson"}, {"lesson", "refund before you cancel"}}}}})
                                  .dump();
  model.replies["ground"] = R"({"results":[{"id":0,"supported":true}]})";
  model.replies["verify"] = R"({"results":[{"id":0,"keep":true,"confidence":0.8}]})";
  auto recs = run();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].summary.template_id, "llm.lesson_near_duplicate");
  EXPECT_EQ(recs[0].summary.args["near_count"], 1);
  EXPECT_EQ(recs[0].summary.args["near_method"], "jaccard");
  EXPECT_EQ(recs[0].summary.args["near_hash"], old.substr(0, 12));
  ASSERT_EQ(recs[0].near_duplicate_of.size(), 1u);
  EXPECT_EQ(recs[0].near_duplicate_of[0].score, 1.0);
  EXPECT_FALSE(recs[0].metric);  // no outcome evalset in the policy

  // Vectors of another length score 0: no match, and no Jaccard fallback.
  substrate.embedder = [](std::string_view text) -> std::optional<std::vector<float>> {
    // The prefix test is case-sensitive: the draft's "refund" gets two dimensions, the stored
    // "Refund" gets three.
    if (text.starts_with("refund")) return std::vector<float>{1, 0};
    return std::vector<float>{1, 0, 0};
  };
  // Same grains and replies as before; only the embedder is new, so it alone explains the missing
  // match.
  recs = run();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].near_duplicate_of.empty());
}

// Fails the stages in turn. The leg then returns nothing and raises no error, and the funnel keeps
// what the earlier stages counted.
TEST_F(Discovery, ModelFailuresCostOnlyTheLeg) {
  facts(2);
  model.replies["discover"] = drafts_reply({{{"summary", "s"}, {"target", "entity:alice"}, {"evidence", {"e1"}}}}).dump();
  model.failing = {"ground"};
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(funnel.ground_call_failed);
  EXPECT_EQ(funnel.cited, 1u);

  model.failing = {"verify"};
  EXPECT_TRUE(run().empty());
  // The "ground" op has no reply yet and is answered with "not json". The flag marks a call that
  // failed, not an answer that could not be read.
  EXPECT_FALSE(funnel.ground_call_failed);

  model.failing.clear();
  model.replies["ground"] = R"({"results":[{"id":0,"supported":false}]})";
  // The log spans several runs, so the new requests are counted from here; the two expected are
  // discover and ground.
  const std::size_t before = model.sent.size();
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(funnel.grounded, 0u);
  EXPECT_EQ(model.sent.size(), before + 2);  // no verify call

  model.failing = {"discover"};
  EXPECT_TRUE(run().empty());
  // Evidence is counted before the discover call, so its failure does not reset the number.
  EXPECT_EQ(funnel.evidence, 2u);
  EXPECT_EQ(funnel.proposed, 0u);
}

// The cut comes before counting, so proposed is 8, and the same 8 are then refused for their doc
// target.
TEST_F(Discovery, TenDraftsAreCutToEight) {
  facts(1);
  Json drafts = Json::array();
  for (int i = 0; i < 10; ++i) drafts.push_back({{"summary", "s"}, {"target", "doc:x"}, {"evidence", {"e1"}}});
  model.replies["discover"] = drafts_reply(drafts).dump();
  run();
  EXPECT_EQ(funnel.proposed, 8u);
  EXPECT_EQ(funnel.dropped_target, 8u);
}

// A decision reply giving each evidence question and the soundness question
// their probabilities.
std::function<std::expected<std::string, LoopError>(const Json&)> answering(std::vector<double> evidence, double sound,
                                                                            int fail_on = -1) {
  // Shared so that copies of the returned function advance one counter; a plain captured int could
  // not be changed in a non-mutable lambda.
  auto calls = std::make_shared<int>(0);
  return [=](const Json& request) -> std::expected<std::string, LoopError> {
    // fail_on is the zero-based number of the request that fails: 1 fails the second, and the
    // default -1 never matches.
    if ((*calls)++ == fail_on) return std::unexpected(LoopError(LoopErrorKind::DecisionFailed, "down"));
    Json answers = Json::object();
    std::size_t i = 0;
    // Evidence values are handed out in key order and the last one repeats when questions
    // outnumber them; "sound" uses up none. The list must not be empty, since its last element is
    // the fallback.
    for (const auto& [id, q] : request["questions"].items())
      answers[id] = {{"noul", id == "sound" ? sound : evidence.at(std::min(i++, evidence.size() - 1))}};
    return Json{{"answers", answers}, {"provider", "p"}, {"model", "m"}}.dump();
  };
}

// With a calibrated decider the model still discovers and verifies, but sends no ground request.
TEST_F(Discovery, CalibratedDeciderGroundsInsteadOfTheModel) {
  facts(2);
  model.replies["discover"] =
      drafts_reply({{{"summary", "s"}, {"target", "entity:alice"}, {"evidence", {"e1", "e2"}}}}).dump();
  model.replies["verify"] = R"({"results":[{"id":0,"keep":true,"confidence":0.6}]})";
  // One source at 0.8 is enough to ground the draft even though the other has only 0.74.
  install_decider(answering({0.74, 0.8}, 0.9), true);
  auto recs = run();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(model.request("ground"), nullptr);
  EXPECT_EQ(funnel.ground_verdicts, 1u);
  // The soundness answer of 0.9 becomes the confidence. The verifier's 0.6 is recorded beside it
  // and does not block storing.
  EXPECT_EQ(recs[0].confidence, 0.9);
  EXPECT_EQ(recs[0].llm_confidence, 0.6);
  ASSERT_TRUE(recs[0].judged_by);
  EXPECT_EQ(recs[0].judged_by->stage, "ground_verify");
  EXPECT_EQ(recs[0].judged_by->backend, "scripted-decider");
  // Two evidence answers and the soundness answer.
  EXPECT_EQ(recs[0].judged_by->answers.size(), 3u);

  // Only 0.74: not grounded. Sound 0.7: dropped despite a 0.95 verify.
  install_decider(answering({0.74}, 0.9), true);
  // The single 0.74 is repeated for both sources, so neither reaches the bar.
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(funnel.grounded, 0u);
  model.replies["verify"] = R"({"results":[{"id":0,"keep":true,"confidence":0.95}]})";
  install_decider(answering({0.8}, 0.7), true);
  EXPECT_TRUE(run().empty());
  // The verifier's keep is counted before the soundness value rules the draft out.
  EXPECT_EQ(funnel.kept, 1u);
}

TEST_F(Discovery, DecliningDeciderFallsBackToTheGroundRequest) {
  ValidatedDraft d;
  // Default drafts will do, because only the requests and the return value are checked. Drafts and
  // items have the same length.
  std::vector<ValidatedDraft> drafts(3, d);
  std::vector<llm::protocol::GroundItem> items(3);
  install_decider(answering({0.9}, 0.9), false);
  EXPECT_FALSE(decide_ground_verify(decider.get(), drafts, items));
  EXPECT_EQ(transport->calls, 0);  // an uncalibrated backend is never asked

  install_decider(answering({0.9}, 0.9, 1), true);
  EXPECT_FALSE(decide_ground_verify(decider.get(), drafts, items));
  // The first request is answered and the second fails. The partial result is given up and no
  // further request follows, so the caller can ground all drafts in one way.
  EXPECT_EQ(transport->calls, 2);
  EXPECT_EQ(decider->report().failed_calls, 1u);
  // Having no decider is a valid case and declines in the same way.
  EXPECT_FALSE(decide_ground_verify(nullptr, drafts, items));
}

}  // namespace
}  // namespace kelno::loop
