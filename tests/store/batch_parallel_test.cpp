// Per-grain work split over the handle's helper threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// The ranges come in order, each once, only when every job in it is done,
// and the last one may be short; every job runs once, on whichever thread.
TEST(ForEachGrainInTurn, TakesEachRangeInOrderOnceItsJobsAreDone) {
  TempMemory m;
  struct Case {
    std::size_t n;
    std::size_t step;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{63, 16}, Case{64, 16}, Case{65, 512}, Case{512, 512},
                       Case{513, 512}, Case{5000, 512}, Case{5000, 16}}) {
    SCOPED_TRACE(std::to_string(c.n) + " jobs by " + std::to_string(c.step));
    std::vector<std::atomic<int>> runs(c.n);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t unfinished_seen = 0;
    for_each_grain_in_turn(
        m.store(), c.n, c.step, [&](std::size_t i) { runs[i].fetch_add(1); },
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) unfinished_seen += runs[i].load() == 1 ? 0 : 1;
          ranges.emplace_back(begin, end);
        });
    EXPECT_EQ(unfinished_seen, 0U);
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (std::size_t begin = 0; begin < c.n; begin += c.step) expected.emplace_back(begin, std::min(c.n, begin + c.step));
    EXPECT_EQ(ranges, expected);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// A job that throws ends the turns at its range; one that throws in a turn
// ends them there. Either way no job runs twice, the exception reaches the
// caller, and the pool keeps working. Where the work is split, the failing
// job may run while an earlier range's turn still runs (here it does: the
// first turn waits for it): the turns still end at its range, not where
// the calling thread happens to be.
struct Failure {
  const char* what;
  bool in_a_job;
  // The first turn waits until the job has thrown.
  bool while_a_turn_runs;
};

TEST(ForEachGrainInTurn, AnExceptionEndsTheTurnsAndNoJobRunsTwice) {
  TempMemory m;
  for (const Failure fails : {Failure{"a job throws", true, false}, Failure{"a job throws early", true, true},
                              Failure{"a turn throws", false, false}}) {
    if (fails.while_a_turn_runs && !splits_grains(m.store(), 4000)) continue;
    const bool in_a_job = fails.in_a_job;
    SCOPED_TRACE(fails.what);
    std::vector<std::atomic<int>> runs(4000);
    std::atomic<bool> thrown{false};
    std::size_t last_turn_end = 0;
    EXPECT_THROW(for_each_grain_in_turn(
                     m.store(), 4000, 512,
                     [&](std::size_t i) {
                       runs[i].fetch_add(1);
                       if (in_a_job && i == 2500) {
                         thrown.store(true);
                         thrown.notify_all();
                         throw std::runtime_error("job failed");
                       }
                     },
                     [&](std::size_t, std::size_t end) {
                       if (fails.while_a_turn_runs && end == 512) thrown.wait(false);
                       last_turn_end = end;
                       if (!in_a_job && end == 1536) throw std::runtime_error("turn failed");
                     }),
                 std::runtime_error);
    // The range holding job 2500 ([2048, 2560)) is never taken.
    EXPECT_EQ(last_turn_end, in_a_job ? 2048U : 1536U);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_LE(runs[i].load(), 1) << i;
      if (i < last_turn_end) {
        EXPECT_EQ(runs[i].load(), 1) << i;
      }
    }
  }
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
