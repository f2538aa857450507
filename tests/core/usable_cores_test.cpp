#include "core/usable_cores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "core/pinned_thread.hpp"

namespace kelno::core {
namespace {

TEST(HelperThreads, OneFewerThanTheCoresUpToTheCap) {
  struct Case {
    std::size_t cores;
    std::size_t most;
    std::size_t want;
  };
  const Case cases[] = {
      {0, 3, 0}, {1, 3, 0}, {2, 3, 1}, {3, 3, 2}, {4, 3, 3}, {64, 3, 3}, {8, 0, 0}, {2, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_threads(c.cores, c.most), c.want) << c.cores << " cores, at most " << c.most;
  }
}

// What `usable_cores` counts on a thread pinned to `cores` CPUs.
std::size_t counted_on_pinned_thread(std::size_t cores) {
  std::size_t seen = 0;
  EXPECT_TRUE(test_support::run_pinned(cores, [&] { seen = usable_cores(); }));
  return seen;
}

TEST(UsableCores, FollowsTheAffinityMaskNotTheMachine) {
  const std::size_t all = usable_cores();
  ASSERT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(counted_on_pinned_thread(1), 1u);
  if (all >= 2) {
    EXPECT_EQ(counted_on_pinned_thread(2), 2u);
    // A pool for a thread pinned to two cores gets one helper, whatever the
    // machine has.
    EXPECT_EQ(helper_threads(counted_on_pinned_thread(2), 3), 1u);
  }
}

}  // namespace
}  // namespace kelno::core
