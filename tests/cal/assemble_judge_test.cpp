/*
 * Checks how candidates are packed into judge requests and how the answers become judgments, using
 * fake backends in place of a real provider. disclosure_requests is tested directly for request
 * shape, text cap and splitting by size. judge_candidates is tested end to end for merged
 * provenance, scaled scores and error text. ScriptedBackend records the requests it receives, so
 * tests can also check how many were sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/assemble/judge.hpp"
#include "core/json/json_writer.hpp"
#include "fn_decider.hpp"

namespace kelno::cal {
namespace {

namespace decide = core::decide;
using decide::Decision;
using decide::DecideRequest;
using testing::FnDecider;

// Answers every question of a request: score `score` and probability 0.25,
// one provider name per call from `providers`.
struct ScriptedBackend {
  // Picked by call number modulo the list size, so a short list repeats; it must not be empty.
  // `calibrated` works the same way.
  std::vector<std::string> providers = {"p"};
  float score = 3.0F;
  std::vector<bool> calibrated = {true};
  // Mutable because the lambda from the const fn() appends to it. Its size also serves as the call
  // counter.
  mutable std::vector<DecideRequest> seen;

  // The returned decider keeps a pointer to this object, so the backend must outlive it. Changes
  // to `score` show up in later calls.
  FnDecider fn() const {
    return FnDecider([this](const DecideRequest& request) -> decide::DecideResult<Decision> {
      // Taken before the push, so the first request has call number 0.
      const std::size_t call = seen.size();
      seen.push_back(request);
      Decision d;
      for (const auto& [id, q] : request.questions) {
        if (std::holds_alternative<decide::ScoreQuestion>(q)) {
          d.answers[id] = decide::ScoreAnswer{score, {}, 0.0F, {}};
        } else {
          d.answers[id] = decide::NoulAnswer{0.25F};
        }
      }
      d.provider = providers[call % providers.size()];
      d.model = "m";
      d.latency_ms = 7;
      d.calibrated = calibrated[call % calibrated.size()];
      return d;
    });
  }
};

TEST(JudgeChunks, NoCandidatesSendsNothing) {
  ScriptedBackend backend;
  auto result = judge_candidates(backend.fn(), "q", {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(backend.seen.empty());
  EXPECT_TRUE(result->judgments.empty());
  EXPECT_EQ(result->provenance.providers, "");
  EXPECT_EQ(result->provenance.requests, 0u);
  EXPECT_EQ(result->provenance.latency_ms, 0u);
  // With no answers there is nothing uncalibrated, so the flag starts out true.
  EXPECT_TRUE(result->provenance.calibrated);
}

TEST(JudgeChunks, RequestShapeAndCharacterCap) {
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // 1000 two-byte characters
  auto requests = disclosure_requests("tea?", {"short", long_text});
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0].first;
  // The second member of the pair is the overall position of the request's first candidate.
  EXPECT_EQ(requests[0].second, 0u);
  EXPECT_EQ(req.state["query"], "tea?");
  EXPECT_EQ(req.state["candidates"][1]["i"], 1);
  // The cap counts characters, not bytes: 600 of the 1000 two-byte characters remain, which makes
  // 1200 bytes.
  EXPECT_EQ(req.state["candidates"][1]["text"].get<std::string>().size(), 1200u);
  EXPECT_EQ(core::write_sorted(req.state["candidates"][0]), R"({"i":0,"text":"short"})");
  // Two questions per candidate, `rel_` and `verbatim_`, for two candidates.
  ASSERT_EQ(req.questions.size(), 4u);
  const auto& rel = std::get<decide::ScoreQuestion>(req.questions.at("rel_1"));
  EXPECT_FALSE(req.timeout);  // the backend's own limit applies
  EXPECT_EQ(rel.instructions, "How relevant is candidates[1] to `query` for answering it?");
  EXPECT_EQ(rel.levels, (std::vector<std::string>{"off-topic", "tangential", "relevant", "directly answers"}));
  EXPECT_EQ(std::get<decide::NoulQuestion>(req.questions.at("verbatim_0")).instructions,
            "Would a one-line summary of candidates[0] lose a detail `query` needs?");
  // The euro sign is one character of three bytes, so three characters take five bytes. The
  // literal is split because "cd" are hex digits and would otherwise be read as part of the \xAC
  // escape.
  EXPECT_EQ(cap_chars("ab\xE2\x82\xAC" "cd", 3), "ab\xE2\x82\xAC");
  EXPECT_EQ(cap_chars("abc", 10), "abc");
}

TEST(JudgeChunks, SplitsBySizeAndNamesOverallPosition) {
  // 600-char candidates make ~616-byte items: 112000 bytes hold ~180 of them.
  std::vector<std::string> candidates(400, std::string(600, 'x'));
  auto requests = disclosure_requests("q", candidates);
  ASSERT_GE(requests.size(), 3u);
  std::size_t total = 0;
  for (const auto& [req, first] : requests) {
    // Each request starts where the previous one ended, so no candidate is skipped or sent twice.
    EXPECT_EQ(first, total);
    // Positions restart at 0 in each request, which is why the overall offset has to travel beside
    // it.
    EXPECT_EQ(req.state["candidates"][0]["i"], 0);
    // The limit applies to the whole serialized state, query included, not just to the candidate
    // texts.
    EXPECT_LE(core::write_sorted(req.state).size(), kJudgeChunkBytes);
    total += req.state["candidates"].size();
  }
  EXPECT_EQ(total, candidates.size());

  // A bad answer in the second request names the candidate's overall position.
  const std::size_t second_first = requests[1].second;
  int calls = 0;
  FnDecider backend([&](const DecideRequest& request) -> decide::DecideResult<Decision> {
    Decision d;
    for (const auto& [id, q] : request.questions) {
      if (std::holds_alternative<decide::ScoreQuestion>(q)) d.answers[id] = decide::ScoreAnswer{1.0F, {}, 0.0F, {}};
      else d.answers[id] = decide::NoulAnswer{0.5F};
    }
    // The counter is 1 on the second request. This replaces the valid rel_0 set in the loop with
    // 3.5, just above the top score of 3.
    if (calls++ == 1) d.answers["rel_0"] = decide::ScoreAnswer{3.5F, {{"3", 1.0F}}, 1.0F, {}};
    d.calibrated = true;
    return d;
  });
  auto result = judge_candidates(backend, "q", candidates);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "DEC-E003");
  // The message joins the overall candidate number with the request's own id: position 0 of the
  // second request is candidate second_first.
  EXPECT_EQ(result.error().to_string(),
            "DEC-E003: malformed decision answer: candidate " + std::to_string(second_first) +
                ": rel_0 is not a score in 0..=3 (Some(Score { score: 3.5, probabilities: {\"3\": 1.0}, confidence: 1.0 }))");
}

TEST(JudgeAnswers, RelevanceAndProvenance) {
  ScriptedBackend backend;
  backend.providers = {"x", "x", "y"};
  backend.calibrated = {true, false, true};
  // About 180 such candidates fit one request, so 500 need three (roughly 180, 180 and 140), one
  // for each scripted provider entry.
  std::vector<std::string> candidates(500, std::string(600, 'z'));
  auto result = judge_candidates(backend.fn(), "q", candidates);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(backend.seen.size(), 3u);
  EXPECT_EQ(result->judgments.size(), 500u);
  // The score is scaled from 0..3 to 0..1, so 3 becomes 1.0; the probability is passed on as it
  // is.
  EXPECT_FLOAT_EQ(result->judgments[0].relevance, 1.0F);
  EXPECT_FLOAT_EQ(result->judgments[0].verbatim, 0.25F);
  // Providers x, x and y are merged, with a repeated name listed once.
  EXPECT_EQ(result->provenance.providers, "x,y");
  EXPECT_EQ(result->provenance.models, "m");
  EXPECT_EQ(result->provenance.requests, 3u);
  // Latencies are added up: three calls of 7 ms.
  EXPECT_EQ(result->provenance.latency_ms, 21u);
  // One uncalibrated answer among the three clears the flag for the whole result.
  EXPECT_FALSE(result->provenance.calibrated);

  // Emptying the record also restarts the call number, and with it the provider rotation.
  backend.seen.clear();
  backend.score = 0.0F;
  auto zero = judge_candidates(backend.fn(), "q", {"a"});
  ASSERT_TRUE(zero.has_value());
  EXPECT_FLOAT_EQ(zero->judgments[0].relevance, 0.0F);
}

TEST(JudgeAnswers, MalformedAnswersFailTheWholeJudgment) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid decision, so the error can come from that change
    // alone.
    std::function<void(Decision&)> spoil;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"yes/no under rel", [](Decision& d) { d.answers["rel_0"] = decide::NoulAnswer{0.5F}; },
       "candidate 0: rel_0 is not a score in 0..=3 (Some(Noul { p: 0.5 }))"},
      {"missing verbatim", [](Decision& d) { d.answers.erase("verbatim_0"); },
       "candidate 0: verbatim_0 is not a noul in 0..=1 (None)"},
      {"probability above one", [](Decision& d) { d.answers["verbatim_0"] = decide::NoulAnswer{1.5F}; },
       "candidate 0: verbatim_0 is not a noul in 0..=1 (Some(Noul { p: 1.5 }))"},
  };
  for (const auto& c : cases) {
    FnDecider backend([&](const DecideRequest&) -> decide::DecideResult<Decision> {
      Decision d;
      d.answers["rel_0"] = decide::ScoreAnswer{2.0F, {}, 0.0F, {}};
      d.answers["verbatim_0"] = decide::NoulAnswer{0.1F};
      c.spoil(d);
      return d;
    });
    auto result = judge_candidates(backend, "q", {"only"});
    ASSERT_FALSE(result.has_value()) << c.name;
    // Compares the full text, which shows the candidate, the question id, the accepted range and
    // the answer received, or None if it is missing.
    EXPECT_EQ(result.error().to_string(), "DEC-E003: malformed decision answer: " + std::string(c.text)) << c.name;
  }
  // A backend error passes through unchanged.
  FnDecider failing([](const DecideRequest&) -> decide::DecideResult<Decision> {
    // Fails before there is any answer to check, so the code stays DEC-E007 and is not rewrapped
    // as the malformed answer error DEC-E003.
    return std::unexpected(decide::DecideError::rate_limited("judge", 3));
  });
  auto failed = judge_candidates(failing, "q", {"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "DEC-E007: decision provider judge rate limited (retry after 3s)");
}

}  // namespace
}  // namespace kelno::cal
