/*
 * Checks how rerank scores turn a fused candidate list into the final hits. The tests build a
 * fusion from one ranked list, take the candidate pool from it, and pass pool, scores and fusion
 * to rank_by_rerank, which needs the fusion to fall back on when the scores can't be used.
 * Normalization is also tested directly.
 */
#include "store/recall/rerank_order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seqs run from 1 to n in rank order, so the score at index i belongs to seq i + 1 and seq 1 leads
// the fusion.
Fused fused_of(std::size_t n) {
  std::vector<std::int64_t> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(static_cast<std::int64_t>(i + 1));
  const std::vector<std::vector<std::int64_t>> legs = {list};
  return fuse_reciprocal_rank(legs);
}

TEST(RerankTest, OrdersByRerankScoreAndNormalizes) {
  const Fused fused = fused_of(40);
  const auto pool = candidate_pool(fused, 5);
  // The pool is wider than the 5 hits asked for; that is how the candidate ranked last by fusion
  // can still win.
  ASSERT_EQ(pool.size(), 40U);
  std::vector<float> scores(40, 0.0F);
  for (std::size_t i = 0; i < 40; ++i) scores[i] = static_cast<float>(i);  // last is best
  const auto hits = rank_by_rerank(pool, scores, fused, 5);
  ASSERT_EQ(hits.size(), 5U);
  EXPECT_EQ(hits[0].seq, 40);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0F);
  // Seq 36 has raw score 35 and the pool spans 0 to 39, hence 35/39; scaling over the five hits
  // alone would give 0.
  EXPECT_EQ(hits[4].seq, 36);
  // Normalized over the whole pool, not only the first k.
  EXPECT_FLOAT_EQ(hits[4].score, 35.0F / 39.0F);
}

TEST(RerankTest, EqualScoresGoToTheOlderGrainAllScoringOne) {
  const Fused fused = fused_of(4);
  const auto pool = candidate_pool(fused, 10);
  const std::vector<float> same(4, 0.3F);
  const auto hits = rank_by_rerank(pool, same, fused, 10);
  EXPECT_THAT(hits, ElementsAre(RankedHit{1, 1.0F}, RankedHit{2, 1.0F}, RankedHit{3, 1.0F},
                                RankedHit{4, 1.0F}));
}

TEST(RerankTest, FailureOrWrongLengthFallsBackToFusionOrder) {
  const Fused fused = fused_of(4);
  const auto pool = candidate_pool(fused, 2);
  const auto expected = fusion_order(fused, 2);
  // Three scores for four candidates can't be matched up, so the whole answer is dropped rather
  // than used in part.
  const std::vector<float> short_answer{1.0F, 2.0F, 3.0F};
  EXPECT_EQ(rank_by_rerank(pool, short_answer, fused, 2), expected);
  const core::Result<std::vector<float>> failed =
      std::unexpected(core::KelnoError::storage("rerank command exited with 1"));
  EXPECT_EQ(rank_by_rerank(pool, failed, fused, 2), expected);
  EXPECT_THAT(rank_by_rerank({}, std::vector<float>{}, Fused{}, 2), IsEmpty());
}

TEST(RerankTest, NormalizationOfNonFiniteAndFlatScores) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  // The range comes from the finite scores only: for 2, 4 and infinity it is 2 to 4, giving 0 and
  // 1, and the infinite score gets 0. With no finite score, or no usable range, there is nothing
  // to scale by and the scores become 1.
  const std::vector<Case> cases = {
      {{2.0F, 4.0F, inf}, {0.0F, 1.0F, 0.0F}},
      {{inf, nan, -inf}, {1.0F, 1.0F, 1.0F}},
      {{5.0F, 5.0F, nan}, {1.0F, 1.0F, 0.0F}},
      {{-big, big}, {1.0F, 1.0F}},  // range overflows
      {{1.0F, 2.0F, 3.0F}, {0.0F, 0.5F, 1.0F}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(normalize_rerank_scores(c.in), ::testing::ElementsAreArray(c.out));
  }
}

TEST(RerankTest, NanScoresRankLast) {
  const Fused fused = fused_of(3);
  const auto pool = candidate_pool(fused, 3);
  // Seqs 1 and 2 both normalize to 0, yet 2 must come first. Sorting by the normalized score with
  // ties to the older grain would put the NaN row ahead, so the order has to come from the raw
  // scores.
  const std::vector<float> scores{std::nanf(""), 1.0F, 2.0F};
  const auto hits = rank_by_rerank(pool, scores, fused, 3);
  EXPECT_THAT(hits, ElementsAre(RankedHit{3, 1.0F}, RankedHit{2, 0.0F}, RankedHit{1, 0.0F}));
}

}  // namespace
}  // namespace kelno::store
