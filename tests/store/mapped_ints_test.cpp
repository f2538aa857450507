// The integer runs that split reads fill on helper threads: every value
// kept through the growths (each may move the pages), and every page given
// back when a run is dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "store/mapped_ints.hpp"

namespace kelno::store {
namespace {

TEST(MappedInts, KeepsItsValuesThroughGrowthTruncationAndMovesAndGivesThePagesBack) {
  const std::size_t before = MappedInts::mapped_in_process();
  std::vector<std::int64_t> expected;
  {
    MappedInts run;
    EXPECT_EQ(run.mapped_bytes(), 0U) << "an empty run holds no pages";
    // Far past the first mapping: several growths, the later ones moved.
    for (std::int64_t v = 0; v < 300'000; ++v) {
      ASSERT_TRUE(run.push_back(v * 7 - 11));
      expected.push_back(v * 7 - 11);
    }
    run.truncate(123'457);
    expected.resize(123'457);
    run.truncate(1'000'000);  // never grows
    for (std::int64_t v = 0; v < 5; ++v) {
      ASSERT_TRUE(run.push_back(-v));
      expected.push_back(-v);
    }
    ASSERT_EQ(std::vector<std::int64_t>(run.values().begin(), run.values().end()), expected);
    EXPECT_GE(run.mapped_bytes(), run.size() * sizeof(std::int64_t));
    EXPECT_EQ(MappedInts::mapped_in_process(), before + run.mapped_bytes());

    MappedInts moved(std::move(run));
    EXPECT_EQ(run.size(), 0U);
    EXPECT_EQ(run.mapped_bytes(), 0U);
    MappedInts assigned;
    ASSERT_TRUE(assigned.push_back(1));
    assigned = std::move(moved);
    ASSERT_EQ(std::vector<std::int64_t>(assigned.values().begin(), assigned.values().end()), expected);
    EXPECT_EQ(MappedInts::mapped_in_process(), before + assigned.mapped_bytes())
        << "the pages of the run assigned over are given back";
  }
  EXPECT_EQ(MappedInts::mapped_in_process(), before);
}

}  // namespace
}  // namespace kelno::store
