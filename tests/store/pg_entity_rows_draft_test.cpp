#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "store/pg/entity_rows_draft.hpp"

namespace kelno::store::pg {
namespace {

GrainPrep grain(std::uint8_t tag, std::int64_t ns, std::optional<std::int64_t> s, std::optional<std::int64_t> p,
                std::optional<std::int64_t> o) {
  core::Hash::Bytes bytes{};
  bytes[0] = tag;
  GrainPrep g{core::Hash(bytes)};
  g.ns_id = ns;
  g.s = s;
  g.p = p;
  g.o = o;
  return g;
}

// Each key once, descending, with the grain of its largest seq whatever the
// grains' order; grains without a full triple have no key.
TEST(PgEntityRowsDraft, EachKeyKeepsTheGrainOfItsLargestSeqInDescendingKeyOrder) {
  const std::vector<GrainPrep> preps = {
      grain(0, 1, 5, 7, 100), grain(1, 1, 5, 7, 101), grain(2, 2, 1, 1, 102), grain(3, 1, 5, 7, 103),
      grain(4, 1, 9, 7, std::nullopt), grain(5, 1, 2, 3, 104), grain(6, 1, 5, 8, 105), grain(7, 2, 1, 1, 106),
  };
  // Seqs out of input order: the largest decides, not the last.
  const std::vector<std::int64_t> seqs = {40, 70, 12, 55, 80, 20, 30, 11};
  const EntityKeyRows keys = entity_key_rows(preps, seqs);
  struct Expected {
    EntityKey key;
    std::int64_t seq;
    std::int64_t o;
  };
  const std::vector<Expected> expected = {
      {{2, 1, 1}, 12, 102}, {{1, 5, 8}, 30, 105}, {{1, 5, 7}, 70, 101}, {{1, 2, 3}, 20, 104}};
  ASSERT_EQ(keys.size(), expected.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].first, expected[i].key) << i;
    EXPECT_EQ(keys[i].second.seq, expected[i].seq) << i;
    EXPECT_EQ(*keys[i].second.grain->o, expected[i].o) << i;
  }
}

}  // namespace
}  // namespace kelno::store::pg
