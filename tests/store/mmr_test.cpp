/*
 * Checks maximal marginal relevance selection, which weighs similarity to the query against
 * similarity to what is already picked, and the scoring of an answer from fused ranks. Small
 * hand-made pools make each order checkable by hand.
 */
#include "store/recall/mmr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;

// Pool 1..4 in fused order. 1 and 2 are near duplicates; 3 is far from both;
// 4 has no embedding.
struct Fixture {
  std::vector<std::int64_t> pool{1, 2, 3, 4};
  RelevanceMap relevance{{1, 0.9F}, {2, 0.88F}, {3, 0.5F}};
  PairSimilarity pairs{{{1, 2}, 0.99F}, {{1, 3}, 0.1F}, {{2, 3}, 0.12F}};
};

TEST(MmrTest, LambdaOneOrdersBySimilarityToQuery) {
  Fixture f;
  f.relevance = {{1, 0.2F}, {2, 0.9F}, {3, 0.5F}};
  EXPECT_THAT(mmr_select(f.pool, f.relevance, f.pairs, 1.0F, 4), ElementsAre(2, 3, 1, 4));
  // Values above 1 clamp to 1.
  EXPECT_THAT(mmr_select(f.pool, f.relevance, f.pairs, 2.5F, 4), ElementsAre(2, 3, 1, 4));
}

// With lambda 0 only the penalty counts, and values below 0 are clamped to it.
TEST(MmrTest, LambdaZeroPicksBestFusedThenLeastSimilar) {
  Fixture f;
  // First pick: all scores 0, the earliest in fused order wins. Then the one
  // least similar to 1 is 3; then 2; then the unembedded 4.
  EXPECT_THAT(mmr_select(f.pool, f.relevance, f.pairs, 0.0F, 4), ElementsAre(1, 3, 2, 4));
  EXPECT_THAT(mmr_select(f.pool, f.relevance, f.pairs, -1.0F, 4), ElementsAre(1, 3, 2, 4));
}

TEST(MmrTest, NearDuplicateIsPickedLate) {
  Fixture f;
  // After 1, candidate 2 scores 0.5 × 0.88 − 0.5 × 0.99 = −0.055 and candidate 3 scores 0.5 × 0.5
  // − 0.5 × 0.1 = 0.2, so 3 goes first.
  EXPECT_THAT(mmr_select(f.pool, f.relevance, f.pairs, 0.5F, 3), ElementsAre(1, 3, 2));
}

// Reordering needs two candidates to compare, so 6 stays second despite having the only relevance.
TEST(MmrTest, FewerThanTwoEmbeddedCandidatesKeepsFusedOrder) {
  const std::vector<std::int64_t> pool{5, 6, 7};
  const RelevanceMap one{{6, 0.9F}};
  EXPECT_THAT(mmr_select(pool, one, {}, 1.0F, 2), ElementsAre(5, 6));
  EXPECT_THAT(mmr_select(pool, {}, {}, 1.0F, 10), ElementsAre(5, 6, 7));
}

TEST(MmrTest, EqualScoresKeepFusedOrderAndNanNeverWins) {
  const std::vector<std::int64_t> pool{1, 2, 3};
  const RelevanceMap equal{{1, 0.5F}, {2, 0.5F}, {3, 0.5F}};
  EXPECT_THAT(mmr_select(pool, equal, {}, 1.0F, 3), ElementsAre(1, 2, 3));
  // A NaN compares false with everything; it must end up last, not block the others.
  const RelevanceMap with_nan{{1, std::nanf("")}, {2, 0.1F}, {3, 0.2F}};
  EXPECT_THAT(mmr_select(pool, with_nan, {}, 1.0F, 3), ElementsAre(3, 2, 1));
}

TEST(MmrTest, ScoresAreFusedScoresOverNorm) {
  const std::vector<std::vector<std::int64_t>> legs = {{1, 2, 3}};
  const Fused fused = fuse_reciprocal_rank(legs);
  const std::vector<std::int64_t> answer{3, 1, 99};
  const auto hits = score_by_fusion(answer, fused);
  ASSERT_EQ(hits.size(), 3U);
  // Id 3 is at position 2, hence 1/62, divided by the best possible 1/60. Id 99 was never fused
  // and scores 0.
  EXPECT_FLOAT_EQ(hits[0].score, static_cast<float>((1.0 / 62) / (1.0 / 60)));
  EXPECT_FLOAT_EQ(hits[1].score, 1.0F);
  EXPECT_FLOAT_EQ(hits[2].score, 0.0F);
}

}  // namespace
}  // namespace kelno::store
