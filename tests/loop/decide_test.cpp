/*
 * Checks how Decider batches, caches, budgets and counts its questions, and how strictly
 * parse_response reads a reply. The Decider tests build a Rig, whose scripted transport parses the
 * incoming request, logs it in Rig::sent and passes it to a function supplied by the test.
 * Assertions then compare the logged requests, the returned verdicts and the report. Cache and
 * counters live in the Decider between calls, so the order of calls inside a test matters until
 * reset clears them. The ParseResponse tests skip the transport and feed literal replies straight
 * to the parser.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "core/json/json_reader.hpp"
#include "loop/decide/decider.hpp"
#include "loop/decide/parse_response.hpp"

namespace kelno::loop {
namespace {

using llm::LoopError;
using llm::LoopErrorKind;
using ::testing::ElementsAre;

// Answers each request through a function of the request; records every
// request it was sent.
class ScriptedTransport final : public DecisionTransport {
 public:
  using Answer = std::function<std::expected<std::string, LoopError>(const core::Json& request)>;
  // The sent vector is borrowed, so it has to outlive the transport.
  ScriptedTransport(Answer answer, bool calibrated, std::vector<core::Json>* sent)
      : answer_(std::move(answer)), calibrated_(calibrated), sent_(sent) {}

  // The request is logged before answer_ runs, so a request whose answer fails or throws still
  // counts as sent. The interface makes this method const, which is why the log is written through
  // a pointer and a mutable member.
  std::expected<std::string, LoopError> decide(std::string_view request) const override {
    auto parsed = core::parse_json(request);
    EXPECT_TRUE(parsed.has_value());
    sent_->push_back(*parsed);
    raw_.emplace_back(request);
    return answer_(*parsed);
  }
  bool calibrated() const override { return calibrated_; }
  std::string describe() const override { return "scripted"; }

  // Holds the exact bytes received. The parsed copies in sent cannot show whitespace or key order,
  // which the compactness test has to compare.
  mutable std::vector<std::string> raw_;

 private:
  Answer answer_;
  bool calibrated_;
  std::vector<core::Json>* sent_;
};

// Owns the log, the decider and, through the decider, the transport. Member order matters: sent is
// declared first and so destroyed last, after the transport that points at it. Moving a Rig would
// leave the transport writing to the old object's sent.
struct Rig {
  std::vector<core::Json> sent;
  // Not owned; it stays valid only as long as decider holds the transport.
  ScriptedTransport* transport = nullptr;
  std::unique_ptr<Decider> decider;

  // The default budget of 100 is well above the 20 texts of the largest test that relies on it, so
  // the budget only plays a part where a test passes its own.
  Rig(ScriptedTransport::Answer answer, bool calibrated = true, std::size_t budget = 100) {
    auto t = std::make_unique<ScriptedTransport>(std::move(answer), calibrated, &sent);
    // The raw pointer has to be read before std::move(t) leaves t empty.
    transport = t.get();
    decider = std::make_unique<Decider>(std::move(t), budget);
  }
};

// Gives every choice question of a request the same distribution.
ScriptedTransport::Answer same_distribution(core::Json distribution) {
  // The distribution is captured by value because the returned function outlives the parameter.
  return [distribution](const core::Json& request) -> std::expected<std::string, LoopError> {
    core::Json answers = core::Json::object();
    // Walking the questions of the request makes the reply answer exactly the ids that were asked,
    // whatever the batch size. Provider, model and latency are fixed so that the stamp test can
    // look for them.
    for (const auto& [id, q] : request["questions"].items())
      answers[id] = {{"type", "choice"}, {"probabilities", distribution}};
    return core::Json{{"answers", answers}, {"provider", "p"}, {"model", "m"}, {"latency_ms", 7}}.dump();
  };
}

// The number makes the texts distinct, so none is merged as a repeat: texts(2) gives "failure 0"
// and "failure 1".
std::vector<std::string> texts(int n, std::string_view prefix = "failure ") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// An empty ask is refused before the transport is reached, yet it counts both as a call and as a
// failed call.
TEST(Decider, NoQuestionsIsACountedFailure) {
  Rig rig(same_distribution({}));
  auto r = rig.decider->ask(core::Json::object(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "LOP-E051 decision backend error: no questions");
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.decider->report(), (DeciderReport{"scripted", true, 1, 1, r.error().to_string()}));
  EXPECT_EQ(write_decider_report(rig.decider->report()),
            R"({"backend":"scripted","calibrated":true,"calls":1,"failed_calls":1,)"
            R"("last_error":"LOP-E051 decision backend error: no questions"})");
  // After reset the counters are zero and last_error is left out of the JSON altogether, not
  // written as an empty string. Backend and calibration remain, since they come from the
  // transport.
  rig.decider->reset();
  EXPECT_EQ(write_decider_report(rig.decider->report()),
            R"({"backend":"scripted","calibrated":true,"calls":0,"failed_calls":0})");
}

// The questions go in as n, k and the criteria as b, a, but both come out sorted, as do the nested
// state keys. A null state member is written, not dropped.
TEST(Decider, TheRequestIsCompactWithKeysInByteOrder) {
  // The choice reply names only option b although a was offered too; a partial distribution is
  // accepted. Its integer 1 is read as the double 1.0.
  Rig rig([](const core::Json&) { return std::string(R"({"answers":{"n":{"noul":0.25},"k":{"probabilities":{"b":1}}}})"); });
  const std::vector<Ask> asks{Ask::noul("n", "Is it?"), Ask::choice("k", "Which?", {{"b", "Bee"}, {"a", "Ay"}})};
  auto r = rig.decider->ask(core::Json{{"z", 1}, {"a", {{"y", 2.5}, {"b", nullptr}}}}, asks);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(rig.transport->raw_.size(), 1u);
  EXPECT_EQ(rig.transport->raw_[0],
            R"({"questions":{"k":{"criteria":{"a":"Ay","b":"Bee"},"instructions":"Which?","type":"choice"},)"
            R"("n":{"instructions":"Is it?","type":"noul"}},"state":{"a":{"b":null,"y":2.5},"z":1}})");
  EXPECT_EQ(r->noul.at("n"), 0.25);
  EXPECT_EQ(r->choice.at("k").at("b"), 1.0);
  EXPECT_EQ(rig.decider->report().failed_calls, 0u);
}

// An LLM error gets the decision prefix put in front of its own, while an error that is already a
// decision error keeps a single prefix. An exception from the transport is caught inside ask and
// returned as an error carrying its what() text.
TEST(Decider, TransportFailuresAreWrappedOnceAndCounted) {
  struct Case {
    std::string_view name;
    ScriptedTransport::Answer answer;
    std::string_view text;
  };
  const Case cases[] = {
      {"llm error", [](const core::Json&) { return std::expected<std::string, LoopError>(std::unexpected(LoopError::llm("down"))); },
       "LOP-E051 decision backend error: LOP-E050 LLM backend error: down"},
      {"decision error", [](const core::Json&) {
         return std::expected<std::string, LoopError>(std::unexpected(LoopError(LoopErrorKind::DecisionFailed, "busy")));
       },
       "LOP-E051 decision backend error: busy"},
      {"throws", [](const core::Json&) -> std::expected<std::string, LoopError> { throw std::runtime_error("boom"); },
       "LOP-E051 decision backend error: transport threw: boom"},
      {"unreadable", [](const core::Json&) { return std::expected<std::string, LoopError>("yes"); },
       "LOP-E051 decision backend error: malformed answer: not JSON: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig for each case starts the counters at zero, so the expected values are 1 in each
    // row.
    Rig rig(c.answer);
    const std::vector<Ask> asks{Ask::noul("q", "?")};
    auto r = rig.decider->ask(core::Json::object(), asks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
    const auto report = rig.decider->report();
    EXPECT_EQ(report.calls, 1u);
    EXPECT_EQ(report.failed_calls, 1u);
    // The report stores the same wrapped text that the caller receives.
    EXPECT_EQ(report.last_error, std::string(c.text));
  }
}

// The texts still appear in the result, each without a verdict, so a caller can look one up
// without first checking that it was asked. Skipping an uncalibrated transport counts as neither a
// call nor a failure.
TEST(ClassifyCauses, AnUncalibratedTransportIsNotAsked) {
  Rig rig(same_distribution({{"timeout", 1.0}}), /*calibrated=*/false);
  const auto result = rig.decider->classify_causes(texts(3));
  EXPECT_EQ(result.size(), 3u);
  for (const auto& [text, verdict] : result) EXPECT_EQ(verdict, std::nullopt) << text;
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(rig.decider->report().calls, 0u);
}

// Twenty texts split into requests of 16 and 4, and the report counts one call per request.
TEST(ClassifyCauses, AsksInBatchesOfSixteenNumberedFromC0) {
  Rig rig(same_distribution({{"timeout", 0.7}, {"unknown", 0.3}}));
  const auto failures = texts(20);
  const auto result = rig.decider->classify_causes(failures);
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0]["questions"].size(), 16u);
  EXPECT_EQ(rig.sent[1]["questions"].size(), 4u);
  // Numbering restarts with each request, so "failure 16", the 17th text, is c0 of the second one.
  // An id therefore has meaning only together with its own request.
  EXPECT_EQ(rig.sent[1]["state"]["failures"], (core::Json{{"c0", "failure 16"}, {"c1", "failure 17"},
                                                          {"c2", "failure 18"}, {"c3", "failure 19"}}));
  const auto& c0 = rig.sent[0]["questions"]["c0"];
  EXPECT_EQ(c0["type"], "choice");
  // The question names the item by id and leaves the failure text itself in state.failures.
  EXPECT_EQ(c0["instructions"],
            "Which cause best explains the tool failure described by item \"c0\" (in state.failures)?");
  // Six causes are offered while the scripted reply rates two of them, which the parser accepts.
  EXPECT_EQ(c0["criteria"].size(), 6u);
  EXPECT_EQ(c0["criteria"]["timeout"], "The call ran out of time: a deadline, timeout or no response in time.");

  ASSERT_EQ(result.size(), 20u);
  const auto& v = result.at("failure 19");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->cause, "timeout");
  EXPECT_EQ(v->probability, 0.7);
  EXPECT_EQ(v->judged_by.backend, "scripted");
  EXPECT_EQ(v->judged_by.provider, "p");
  EXPECT_EQ(v->judged_by.model, "m");
  EXPECT_EQ(v->judged_by.latency_ms, 7u);
  EXPECT_TRUE(v->judged_by.calibrated);
  EXPECT_EQ(v->judged_by.stage, "tool_cause");
  // The stamp keeps the whole distribution, including the causes that lost.
  EXPECT_EQ(v->judged_by.answers, (std::map<std::string, double>{{"timeout", 0.7}, {"unknown", 0.3}}));
  // The stored stamp carries all seven members.
  const core::Json stamp = v->judged_by.to_json();
  EXPECT_EQ(stamp.size(), 7u);
  EXPECT_EQ(stamp["stage"], "tool_cause");
  EXPECT_EQ(rig.decider->report().calls, 2u);
}

// The bar is 0.6 and inclusive: 0.6 gives a verdict, 0.59 gives none even though it is the highest
// value. In the last row both causes have 0.6, and "executor_error" wins because it sorts before
// "timeout". That row sums to 1.2, so a distribution need not add up to 1.
TEST(ClassifyCauses, TheBestCauseMustReachTheBarAndTiesGoToTheSmallerId) {
  struct Case {
    core::Json distribution;
    std::optional<std::pair<std::string, double>> verdict;
  };
  const Case cases[] = {
      {{{"timeout", 0.6}, {"unknown", 0.4}}, std::pair<std::string, double>{"timeout", 0.6}},
      {{{"timeout", 0.59}, {"unknown", 0.41}}, std::nullopt},
      {{{"timeout", 0.6}, {"executor_error", 0.6}}, std::pair<std::string, double>{"executor_error", 0.6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distribution.dump());
    // The text "boom" is used in each case, so a shared decider would answer the later cases from
    // its cache.
    Rig rig(same_distribution(c.distribution));
    const auto result = rig.decider->classify_causes(std::vector<std::string>{"boom"});
    const auto& v = result.at("boom");
    ASSERT_EQ(v.has_value(), c.verdict.has_value());
    if (v) {
      EXPECT_EQ(v->cause, c.verdict->first);
      EXPECT_EQ(v->probability, c.verdict->second);
    }
  }
}

TEST(ClassifyCauses, CachesEveryTextItAskedUntilReset) {
  // Number of requests that still have to fail. It is captured by reference and declared before
  // rig, so it outlives the lambda.
  int failing = 1;
  Rig rig([&](const core::Json& request) -> std::expected<std::string, LoopError> {
    // The first request sees 1 and fails; later ones see 0 or less and are answered.
    if (failing-- > 0) return std::unexpected(LoopError::llm("down"));
    return same_distribution({{"timeout", 0.9}})(request);
  });
  // A repeated text is asked once and reported once.
  auto first = rig.decider->classify_causes(std::vector<std::string>{"a", "b", "a"});
  EXPECT_EQ(first.size(), 2u);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0]["questions"].size(), 2u);
  // A failed request leaves its texts without a verdict, and that outcome is cached too.
  EXPECT_EQ(first.at("a"), std::nullopt);

  // Cached without verdict: answered again without a request, next to a new
  // text that is asked.
  auto second = rig.decider->classify_causes(std::vector<std::string>{"a", "c"});
  ASSERT_EQ(rig.sent.size(), 2u);
  // Only texts missing from the cache are numbered, so "c" is c0 although it stands second in the
  // input.
  EXPECT_EQ(rig.sent[1]["state"]["failures"], (core::Json{{"c0", "c"}}));
  EXPECT_EQ(second.at("a"), std::nullopt);
  ASSERT_TRUE(second.at("c").has_value());

  // The second call succeeded, yet last_error still holds the first failure; a success does not
  // clear it.
  EXPECT_EQ(rig.decider->report(), (DeciderReport{"scripted", true, 2, 1,
                                                  "LOP-E051 decision backend error: LOP-E050 LLM backend error: down"}));
  // Reset empties the cache along with the counters, so "a" is asked again and this time gets a
  // verdict.
  rig.decider->reset();
  auto third = rig.decider->classify_causes(std::vector<std::string>{"a"});
  ASSERT_EQ(rig.sent.size(), 3u);
  ASSERT_TRUE(third.at("a").has_value());
  EXPECT_EQ(third.at("a")->cause, "timeout");
}

// The budget of 10 covers the cached texts of earlier calls as well. Four old texts leave room for
// six, so "new 0" to "new 5" are asked as c0 to c5 and the remaining three are not.
TEST(ClassifyCauses, TheBudgetBoundsWhatIsAskedAndCached) {
  Rig rig(same_distribution({{"unknown", 0.8}}), true, /*budget=*/10);
  rig.decider->classify_causes(texts(4, "old "));
  ASSERT_EQ(rig.sent.size(), 1u);
  const auto result = rig.decider->classify_causes(texts(9, "new "));
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1]["questions"].size(), 6u);
  EXPECT_EQ(rig.sent[1]["state"]["failures"]["c5"], "new 5");
  EXPECT_TRUE(result.at("new 5").has_value());
  // Texts past the budget are present in the result with no verdict, just like texts whose request
  // failed.
  for (const char* late : {"new 6", "new 7", "new 8"}) EXPECT_EQ(result.at(late), std::nullopt) << late;
  // The texts past the budget were not cached: still no room, still not asked.
  rig.decider->classify_causes(std::vector<std::string>{"new 6"});
  EXPECT_EQ(rig.sent.size(), 2u);
}

std::vector<Ask> noul_q1() { return {Ask::noul("q1", "?")}; }
std::vector<Ask> choice_q2() { return {Ask::choice("q2", "?", {{"a", "A"}, {"b", "B"}, {"c", "C"}})}; }

// Covers what a valid reply may leave out or add.
TEST(ParseResponse, ReadsAskedAnswersAndTheReplyMembers) {
  // Whitespace around the JSON is allowed. Missing provider, model and latency become empty
  // strings and 0, and calibration is taken from the argument.
  auto r = parse_response("\n{\"answers\":{\"q1\":{\"noul\":1}}}\n", noul_q1(), true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->noul, (std::map<std::string, double>{{"q1", 1.0}}));
  EXPECT_EQ(r->provider, "");
  EXPECT_EQ(r->model, "");
  EXPECT_EQ(r->latency_ms, 0u);
  EXPECT_TRUE(r->calibrated);

  // The unasked answer "other" is ignored even though 5 is no valid answer, and so is the unknown
  // member "usage". Options b and c stay absent from the result; they are not filled in with 0.
  auto c = parse_response(
      R"({"answers":{"q2":{"type":"choice","choice":"a","probabilities":{"a":0.7}},"other":5},)"
      R"("provider":"prov","model":"mod","latency_ms":12,"usage":{"input_tokens":1}})",
      choice_q2(), true);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->choice.at("q2"), (std::map<std::string, double>{{"a", 0.7}}));
  EXPECT_EQ(c->provider, "prov");
  EXPECT_EQ(c->model, "mod");
  EXPECT_EQ(c->latency_ms, 12u);

  // The parser accepts an empty list of questions, whereas Decider::ask refuses one.
  auto empty = parse_response(R"({"answers":{}})", {}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->noul.empty() && empty->choice.empty());
}

// Faults in these side members never reject a reply whose answers are valid.
TEST(ParseResponse, LatencyAndCalibration) {
  struct Case {
    std::string_view members;
    bool transport_calibrated;
    std::uint64_t latency;
    bool calibrated;
  };
  // Latency counts only as a non-negative integer; 12.5, -3, 12.0 and "12" all read as 0. A reply
  // can lower calibration but not raise it: false overrides a calibrated transport, true does not
  // lift an uncalibrated one, and the non-boolean "no" is ignored.
  const Case cases[] = {
      {R"("latency_ms":12.5)", true, 0, true},   {R"("latency_ms":-3)", true, 0, true},
      {R"("latency_ms":12.0)", true, 0, true},   {R"("latency_ms":"12")", true, 0, true},
      {R"("calibrated":false)", true, 0, false}, {R"("calibrated":true)", false, 0, false},
      {R"("calibrated":"no")", true, 0, true},   {R"("latency_ms":5)", false, 5, false},
  };
  for (const auto& c : cases) {
    const std::string reply = std::string(R"({"answers":{"q1":{"noul":0.5}},)") + std::string(c.members) + "}";
    auto r = parse_response(reply, noul_q1(), c.transport_calibrated);
    ASSERT_TRUE(r.has_value()) << reply;
    EXPECT_EQ(r->latency_ms, c.latency) << reply;
    EXPECT_EQ(r->calibrated, c.calibrated) << reply;
  }
}

// One bad answer fails the whole reply, with no clamping, conversion or default.
TEST(ParseResponse, FaultsAreReportedNeverRepaired) {
  struct Case {
    std::string_view reply;
    bool choice;
    std::string_view detail;
  };
  // The declared type is checked before the value: 0.5 under type "choice" fails as not a noul
  // answer, and type "noul" without probabilities fails as not a choice answer. A bare 0.5 is
  // refused because the number has to sit inside an object. With z unknown and a at 2, the fault
  // in a is reported although z comes first in the text.
  const Case cases[] = {
      {"yes", false, "not JSON: expected value at line 1 column 1"},
      {"[1]", false, "no `answers` object"},
      {R"({"answers":[]})", false, "no `answers` object"},
      {R"({"answers":{"q3":{"noul":1}}})", false, R"(no answer for "q1")"},
      {R"({"answers":{"q1":{"type":"choice","noul":0.5}}})", false, R"("q1" is not a noul answer)"},
      {R"({"answers":{"q1":{"noul":1.2}}})", false, R"("q1" has no probability in [0, 1])"},
      {R"({"answers":{"q1":{}}})", false, R"("q1" has no probability in [0, 1])"},
      {R"({"answers":{"q1":0.5}})", false, R"("q1" has no probability in [0, 1])"},
      {R"({"answers":{"q1":{"noul":"0.5"}}})", false, R"("q1" has no probability in [0, 1])"},
      {R"({"answers":{"q2":{"probabilities":{}}}})", true, R"("q2" has no probabilities)"},
      {R"({"answers":{"q2":{"type":"noul"}}})", true, R"("q2" is not a choice answer)"},
      {R"({"answers":{"q2":{"choice":"a"}}})", true, R"("q2" has no probabilities)"},
      {R"({"answers":{"q2":{"probabilities":{"z":0.1,"a":2}}}})", true, R"("q2" option "a" is not in [0, 1])"},
      {R"({"answers":{"q2":{"probabilities":{"z":0.1}}}})", true, R"("q2" answered an option nobody offered: "z")"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.reply, c.choice ? choice_q2() : noul_q1(), true);
    ASSERT_FALSE(r.has_value()) << c.reply;
    EXPECT_EQ(r.error().to_string(), "LOP-E051 decision backend error: malformed answer: " + std::string(c.detail))
        << c.reply;
  }
}

}  // namespace
}  // namespace kelno::loop
