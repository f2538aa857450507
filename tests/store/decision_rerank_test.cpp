/*
 * Checks how a reranker turns candidate texts into scored questions for a decision backend, and
 * how it reads the answers back. A test gives ScriptedDecider a function that plays the backend,
 * hands it to a DecisionRerank, then looks at both the returned scores and the recorded requests.
 * The by_length script serves most tests, because its answer depends only on a text's size and so
 * can be worked out by hand. The number of recorded requests is the main evidence for batching,
 * caching and stopping early, so it shows what was really asked and what came from the cache.
 */
#include "store/recall/decision_rerank.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A decision backend whose answers a test scripts: every call is recorded,
// and `answer` maps one request to the decision (or error) returned.
class ScriptedDecider final : public core::decide::DecisionBackend {
 public:
  using Script = std::function<core::decide::DecideResult<core::decide::Decision>(const core::decide::DecideRequest&)>;
  explicit ScriptedDecider(Script script) : script_(std::move(script)) {}

  // The request is copied into the record before the script runs, so a call that the script
  // answers with an error is counted too.
  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override {
    requests.push_back(request);
    return script_(request);
  }
  bool calibrated() const override { return true; }
  std::string describe() const override { return "scripted:test"; }

  // Recorded from const calls, as backends are shared.
  mutable std::vector<core::decide::DecideRequest> requests;

 private:
  Script script_;
};

core::decide::ScoreAnswer score(float s) {
  core::decide::ScoreAnswer a;
  a.score = s;
  return a;
}

// Scores every question by the length of its candidate text, on the scale.
core::decide::DecideResult<core::decide::Decision> by_length(const core::decide::DecideRequest& request) {
  // Only the questions present in the request get an answer, so a test can drop or replace single
  // answers afterwards.
  core::decide::Decision d;
  for (const auto& [id, question] : request.questions) {
    // A question id is one letter and the candidate's index within this request: "c2" gives 2 and
    // so reads candidates[2].
    const std::size_t j = std::stoul(id.substr(1));
    const std::string text = request.state["candidates"][j]["text"];
    // The remainder keeps the answer within 0 to 3, the four levels of a question: "ccc" scores 3,
    // while "dddd" wraps round to 0.
    d.answers[id] = score(static_cast<float>(text.size() % 4));
  }
  return d;
}

// Numbered texts are distinct, so none of them is merged as a duplicate; texts(3) gives doc0, doc1
// and doc2.
std::vector<std::string> texts(std::size_t n, std::string_view prefix = "doc") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(DecisionRerank, AsksOneScoreQuestionPerCandidate) {
  auto chain = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank rerank(chain);
  EXPECT_EQ(rerank.model(), "scripted:test");
  const std::vector<std::string> candidates = {"a", "bb", "ccc", "dddd"};
  auto scores = rerank.rerank("the query", candidates);
  ASSERT_TRUE(scores.has_value()) << scores.error().to_string();
  // The raw answers 1, 2, 3 and 0 are divided by 3, the highest level. The comparison is exact, so
  // the results must be the very floats that these divisions give.
  EXPECT_THAT(*scores, ElementsAre(1.0F / 3, 2.0F / 3, 1.0F, 0.0F));

  ASSERT_EQ(chain->requests.size(), 1U);
  const core::decide::DecideRequest& req = chain->requests.front();
  EXPECT_FALSE(req.timeout.has_value());
  EXPECT_EQ(req.state["query"], "the query");
  // Each candidate carries its own index beside its text, matching the candidates[2] that the
  // question's instructions refer to.
  EXPECT_EQ(req.state["candidates"][2], (nlohmann::json{{"i", 2}, {"text", "ccc"}}));
  ASSERT_EQ(req.questions.size(), 4U);
  const auto& q = std::get<core::decide::ScoreQuestion>(req.questions.at("c2"));
  EXPECT_EQ(q.instructions, "How relevant is candidates[2] to `query` for answering it?");
  EXPECT_THAT(q.levels, ElementsAre("off-topic", "tangential", "relevant", "directly answers"));
}

TEST(DecisionRerank, ScoresAreNormalisedAndClamped) {
  // Each pair is a raw answer and the expected score: 1.5 / 3 is 0.5, 4 / 3 is above the range and
  // becomes 1, and -1 becomes 0.
  const std::vector<std::pair<float, float>> cases = {{1.5F, 0.5F}, {4.0F, 1.0F}, {-1.0F, 0.0F}, {0.0F, 0.0F}};
  for (const auto& [answer, expected] : cases) {
    auto chain = std::make_shared<ScriptedDecider>([answer](const core::decide::DecideRequest&) {
      core::decide::Decision d;
      d.answers["c0"] = score(answer);
      return core::decide::DecideResult<core::decide::Decision>(d);
    });
    DecisionRerank rerank(chain);
    const std::vector<std::string> one = {"x"};
    auto scores = rerank.rerank("q", one);
    ASSERT_TRUE(scores.has_value());
    EXPECT_THAT(*scores, ElementsAre(expected)) << answer;
  }
}

TEST(DecisionRerank, CacheAndDuplicatesAvoidAskingTwice) {
  auto chain = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank rerank(chain);
  // An empty list is a success with an empty result, not an error.
  EXPECT_THAT(*rerank.rerank("q", std::vector<std::string>{}), ::testing::IsEmpty());
  EXPECT_TRUE(chain->requests.empty()) << "no candidates, no call";

  const std::vector<std::string> same = {"dup", "dup", "dup"};
  auto first = rerank.rerank("q", same);
  ASSERT_TRUE(first.has_value());
  // "dup" has 3 bytes, so the one answer is 3 / 3 = 1.0, and it is copied to all three positions.
  // The result keeps one score per candidate even though one question was asked.
  EXPECT_THAT(*first, ElementsAre(1.0F, 1.0F, 1.0F));
  ASSERT_EQ(chain->requests.size(), 1U);
  EXPECT_EQ(chain->requests[0].questions.size(), 1U);

  auto again = rerank.rerank("q", same);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(chain->requests.size(), 1U) << "all cached: no decision call";
  // Another query is another question.
  ASSERT_TRUE(rerank.rerank("other", same).has_value());
  // The cache depends on the query as well as the text: "dup" is cached for "q" but has to be
  // asked again for "other".
  EXPECT_EQ(chain->requests.size(), 2U);
}

TEST(DecisionRerank, SixtyFiveCandidatesGoInBatchesOf64And1) {
  auto chain = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank rerank(chain);
  auto scores = rerank.rerank("q", texts(65));
  ASSERT_TRUE(scores.has_value());
  EXPECT_EQ(scores->size(), 65U);
  ASSERT_EQ(chain->requests.size(), 2U);
  EXPECT_EQ(chain->requests[0].questions.size(), 64U);
  EXPECT_EQ(chain->requests[1].questions.size(), 1U);
  // Ids restart at c0 in every request, so c0 of the second batch stands for the candidate at
  // overall index 64. The reranker has to add the batch's offset when it places the score.
  EXPECT_TRUE(chain->requests[1].questions.contains("c0"));
  EXPECT_EQ(chain->requests[1].state["candidates"][0]["text"], "doc64");
}

TEST(DecisionRerank, LongTextsAreCutOnCharacterBoundaries) {
  auto chain = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank rerank(chain);
  // A query that leaves less than the minimum: every candidate is cut to 256
  // bytes and each call carries one candidate.
  const std::string query(111990, 'q');
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";  // 300 bytes of U+00E9
  // Taking 48 and the query's 111990 bytes from 112000 leaves less than nothing, so the minimum of
  // 256 applies. "short" is below that and needs no cut, yet it still travels in a call of its
  // own.
  const std::vector<std::string> candidates = {two_byte, std::string(1000, 'a'), "short"};
  ASSERT_TRUE(rerank.rerank(query, candidates).has_value());
  ASSERT_EQ(chain->requests.size(), 3U);
  const std::string cut = chain->requests[0].state["candidates"][0]["text"];
  EXPECT_EQ(cut.size(), 256U);
  // 256 is even and each character takes two bytes, so this cut keeps 128 whole characters and has
  // no need to back up.
  EXPECT_EQ(cut, two_byte.substr(0, 256));
  EXPECT_EQ(chain->requests[1].state["candidates"][0]["text"].get<std::string>().size(), 256U);

  // An odd cap falls inside a character: the cut backs up to its start.
  auto odd = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank reranker(odd);
  // The query is 111695 bytes long, and 112000 - 48 - 111695 = 257. Byte 257 would be the first
  // half of the 129th character, so 256 bytes remain.
  const std::string odd_query(112000 - 48 - 257, 'q');  // cap of 257 bytes
  ASSERT_TRUE(reranker.rerank(odd_query, std::vector<std::string>{two_byte}).has_value());
  EXPECT_EQ(odd->requests[0].state["candidates"][0]["text"].get<std::string>().size(), 256U);
}

TEST(DecisionRerank, FailuresNameTheModelAndCacheNothingOfTheirBatch) {
  // An answer map without "c2".
  auto missing = std::make_shared<ScriptedDecider>([](const core::decide::DecideRequest& request) {
    // by_length succeeds here, so the result can be edited in place; c0, c1 and c3 keep valid
    // answers.
    auto d = by_length(request);
    d->answers.erase("c2");
    return d;
  });
  DecisionRerank rerank(missing);
  auto failed = rerank.rerank("q", texts(4));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "STO-E001: storage error: decision rerank via scripted:test: c2: expected a score answer, got no answer");
  // The three good answers are not cached either: a batch is stored only when all its answers can
  // be used.
  EXPECT_EQ(rerank.cached(), 0U);

  // An answer of another kind, and a score that is not finite.
  for (const core::decide::Answer& bad : {core::decide::Answer(core::decide::NoulAnswer{0.5F}),
                                  core::decide::Answer(score(std::numeric_limits<float>::quiet_NaN()))}) {
    // The answer is captured by value, so the script holds its own copy.
    auto chain = std::make_shared<ScriptedDecider>([bad](const core::decide::DecideRequest&) {
      core::decide::Decision d;
      d.answers["c0"] = bad;
      return core::decide::DecideResult<core::decide::Decision>(d);
    });
    DecisionRerank r(chain);
    auto e = r.rerank("q", std::vector<std::string>{"x"});
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error().to_string(), HasSubstr("c0: expected a score answer, got "));
    // An answer that is present but unusable must read differently from a missing one, which the
    // case above reports as "no answer".
    EXPECT_THAT(e.error().to_string(), ::testing::Not(HasSubstr("no answer")));
  }

  // A chain error is carried whole; later batches are not asked, earlier
  // batches stay cached.
  int calls = 0;
  auto deadline = std::make_shared<ScriptedDecider>([&calls](const core::decide::DecideRequest& request) {
    // The first call answers normally and the second fails, which puts the failure between a
    // finished batch and batches not yet asked.
    if (++calls == 2) return core::decide::DecideResult<core::decide::Decision>(std::unexpected(core::decide::DecideError::deadline("budget spent")));
    return by_length(request);
  });
  DecisionRerank chained(deadline);
  auto e = chained.rerank("q", texts(200));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "STO-E001: storage error: decision rerank via scripted:test: DEC-E004: decision deadline exceeded: "
            "budget spent");
  // 200 texts would make four batches of 64, 64, 64 and 8. The failed second call is recorded as
  // well, so two requests mean that the last two batches were not sent.
  EXPECT_EQ(deadline->requests.size(), 2U);
  EXPECT_EQ(chained.cached(), 64U);
}

TEST(DecisionRerank, FullCacheEvictsTheLeastRecentlyUsedTenth) {
  auto chain = std::make_shared<ScriptedDecider>(by_length);
  DecisionRerank rerank(chain);
  // 4096 texts in batches of 64 fill the cache to its limit without pushing anything out.
  ASSERT_TRUE(rerank.rerank("q", texts(DecisionRerank::kCacheCapacity)).has_value());
  EXPECT_EQ(rerank.cached(), 4096U);
  // Touch the oldest entry so that it survives the eviction.
  ASSERT_TRUE(rerank.rerank("q", std::vector<std::string>{"doc0"}).has_value());
  // Reading doc0 was a cache hit, so this count covers just the filling calls and serves as the
  // base for the checks below.
  const std::size_t asked = chain->requests.size();
  ASSERT_TRUE(rerank.rerank("q", std::vector<std::string>{"new"}).has_value());
  // One new entry in a full cache drops 410 old ones, a tenth of 4096 rounded up: 4096 - 410 + 1 =
  // 3687.
  EXPECT_EQ(rerank.cached(), 3687U);
  // doc0 is still cached; doc1 (least recently used) was evicted.
  ASSERT_TRUE(rerank.rerank("q", std::vector<std::string>{"doc0"}).has_value());
  // The one extra request is the one for "new"; doc0 came from the cache.
  EXPECT_EQ(chain->requests.size(), asked + 1);
  ASSERT_TRUE(rerank.rerank("q", std::vector<std::string>{"doc1"}).has_value());
  EXPECT_EQ(chain->requests.size(), asked + 2);
}

}  // namespace
}  // namespace kelno::store
