// Per-grain work split over the handle's helper threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/write/batch_parallel.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

// Every index runs exactly once, whether the work stays on this thread or
// is split, and the results land at their own index.
TEST(ForEachGrain, RunsEveryIndexOnceAtItsOwnPlace) {
  TempMemory m;
  for (std::size_t n : {0U, 1U, 63U, 64U, 65U, 257U, 5000U}) {
    std::vector<std::size_t> out(n, 0);
    std::vector<std::atomic<int>> runs(n);
    for_each_grain(m.store(), n, [&](std::size_t i) {
      out[i] = i * 3 + 1;
      runs[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], i * 3 + 1) << n;
      EXPECT_EQ(runs[i].load(), 1) << n;
    }
  }
}

// A throwing job does not take a helper thread down: the exception reaches
// the caller after the other parts end, and the pool keeps working.
TEST(ForEachGrain, AnExceptionReachesTheCallerAndThePoolStaysUsable) {
  TempMemory m;
  EXPECT_THROW(for_each_grain(m.store(), 4000,
                              [](std::size_t i) {
                                if (i == 2500) throw std::runtime_error("job failed");
                              }),
               std::runtime_error);
  std::atomic<std::size_t> sum{0};
  for_each_grain(m.store(), 4000, [&](std::size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4000U * 3999U / 2U);
}

// What runs aside may fail on the helper as on the caller: the exception
// reaches the caller once the body is done.
TEST(RunAside, AnExceptionAsideReachesTheCallerAfterTheBody) {
  TempMemory m;
  std::atomic<bool> aside_ran{false};
  bool body_done = false;
  EXPECT_THROW(run_aside(
                   m.store(),
                   [&] {
                     aside_ran.store(true);
                     throw std::runtime_error("aside failed");
                   },
                   [&] {
                     // With a helper, the aside runs there meanwhile.
                     for (int i = 0; i < 100000 && !aside_ran.load(); ++i) std::this_thread::yield();
                     body_done = true;
                   }),
               std::runtime_error);
  EXPECT_TRUE(body_done);
  std::atomic<std::size_t> sum{0};
  for_each_grain(m.store(), 4000, [&](std::size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4000U * 3999U / 2U);
}

}  // namespace
}  // namespace kelno::store
