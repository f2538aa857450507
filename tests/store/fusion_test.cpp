/*
 * Checks how ranked lists of sequence numbers merge into one scored list. Each case builds its
 * legs by hand, fuses them, then passes the result to the ordering or pool function, so a change
 * to the fused order or norm shows up there too. Scores are compared with literal reciprocal sums
 * starting at 1/60 for the first position.
 */
#include "store/recall/fusion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FusionTest, ReciprocalRankSumsOverLegs) {
  // seq 7 is first in the text leg and fourth in the vector leg.
  const std::vector<std::vector<std::int64_t>> legs = {{7, 8}, {1, 2, 3, 7}};
  const Fused fused = fuse_reciprocal_rank(legs);
  ASSERT_EQ(fused.list.size(), 5U);
  EXPECT_EQ(fused.list[0].seq, 7);
  EXPECT_DOUBLE_EQ(fused.list[0].score, 1.0 / 60 + 1.0 / 63);
  EXPECT_DOUBLE_EQ(fused.norm, 1.0 / 60 + 1.0 / 63);
  // 1 is first of its leg (1/60), 8 second of its (1/61).
  EXPECT_EQ(fused.list[1].seq, 1);
  // 2 also scores 1/61, as second of the vector leg; the tie goes to the higher seq, so 8 precedes
  // it.
  EXPECT_EQ(fused.list[2].seq, 8);

  const auto hits = fusion_order(fused, 2);
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0F);
  // Hit scores are fused scores divided by the norm, here the top score, so the best hit reads
  // 1.0.
  EXPECT_FLOAT_EQ(hits[1].score, static_cast<float>((1.0 / 60) / (1.0 / 60 + 1.0 / 63)));
}

TEST(FusionTest, EqualScoresGoToTheNewerGrain) {
  const std::vector<std::vector<std::int64_t>> legs = {{3}, {9}, {5}};
  const Fused fused = fuse_reciprocal_rank(legs);
  ASSERT_EQ(fused.list.size(), 3U);
  EXPECT_EQ(fused.list[0].seq, 9);
  EXPECT_EQ(fused.list[1].seq, 5);
  EXPECT_EQ(fused.list[2].seq, 3);
  for (const auto& hit : fusion_order(fused, 10)) EXPECT_FLOAT_EQ(hit.score, 1.0F);
}

TEST(FusionTest, DuplicateInOneListGetsBothContributions) {
  const std::vector<std::vector<std::int64_t>> legs = {{4, 4, 5}};
  const Fused fused = fuse_reciprocal_rank(legs);
  ASSERT_EQ(fused.list.size(), 2U);
  // Each occurrence counts at its own position: 4 earns 1/60 and 1/61, while 5 has 1/62.
  EXPECT_DOUBLE_EQ(fused.list[0].score, 1.0 / 60 + 1.0 / 61);
}

TEST(FusionTest, EmptyAndZeroK) {
  const Fused empty = fuse_reciprocal_rank({});
  EXPECT_THAT(empty.list, IsEmpty());
  // A norm of 1 rather than 0 keeps the division defined when nothing was fused.
  EXPECT_DOUBLE_EQ(empty.norm, 1.0);
  const std::vector<std::vector<std::int64_t>> legs = {{1, 2}};
  EXPECT_THAT(fusion_order(fuse_reciprocal_rank(legs), 0), IsEmpty());
}

TEST(FusionTest, LegDepthAndPool) {
  EXPECT_EQ(leg_depth(10, false), 20U);
  EXPECT_EQ(leg_depth(5, true), 64U);
  EXPECT_EQ(leg_depth(100, true), 100U);
  EXPECT_EQ(leg_depth(0, false), 0U);
  // Doubling, as in 10 to 20, would wrap here, so the depth saturates.
  EXPECT_EQ(leg_depth(std::numeric_limits<std::size_t>::max(), false),
            std::numeric_limits<std::size_t>::max());

  std::vector<std::int64_t> many;
  for (std::int64_t i = 0; i < 200; ++i) many.push_back(i);
  const std::vector<std::vector<std::int64_t>> legs = {many};
  const Fused fused = fuse_reciprocal_rank(legs);
  // The pool holds at least 64 candidates, or k if larger, capped by the list's length.
  EXPECT_EQ(candidate_pool(fused, 5).size(), 64U);
  EXPECT_EQ(candidate_pool(fused, 100).size(), 100U);
  const std::vector<std::vector<std::int64_t>> few = {{1, 2, 3}};
  EXPECT_THAT(candidate_pool(fuse_reciprocal_rank(few), 5), ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace kelno::store
