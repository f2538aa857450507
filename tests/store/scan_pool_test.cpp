// The scan pool runs every part exactly once, whether the calling thread
// takes parts at once or first does its own work beside the workers, and it
// can be used call after call, also after that work failed.
#include "store/vector/scan_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pinned_thread.hpp"
#include "core/usable_cores.hpp"
#include "store/vector/vector_cache.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

TEST(ScanPool, EveryPartRunsOnceWithOrWithoutWorkBeside) {
  ScanPool pool(3);
  for (std::size_t parts : {0U, 1U, 2U, 4U, 17U, 64U}) {
    for (bool with_beside : {false, true}) {
      std::vector<std::atomic<int>> runs(parts);
      const std::function<void(std::size_t)> job = [&](std::size_t part) { runs[part].fetch_add(1); };
      int beside_runs = 0;
      std::thread::id beside_thread;
      const std::function<void()> beside = [&] {
        ++beside_runs;
        beside_thread = std::this_thread::get_id();
        // Slow enough that the workers have taken parts meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      };
      pool.run(parts, job, with_beside ? &beside : nullptr);
      for (std::size_t p = 0; p < parts; ++p) EXPECT_EQ(runs[p].load(), 1) << parts << " part " << p;
      EXPECT_EQ(beside_runs, with_beside ? 1 : 0) << parts;
      if (with_beside) {
        EXPECT_EQ(beside_thread, std::this_thread::get_id());
      }
    }
  }
}

TEST(ScanPool, AnExceptionBesideWaitsForEveryPart) {
  ScanPool pool(3);
  std::vector<std::atomic<int>> runs(32);
  const std::function<void(std::size_t)> job = [&](std::size_t part) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    runs[part].fetch_add(1);
  };
  const std::function<void()> beside = [] { throw std::runtime_error("beside failed"); };
  EXPECT_THROW(pool.run(runs.size(), job, &beside), std::runtime_error);
  for (std::size_t p = 0; p < runs.size(); ++p) EXPECT_EQ(runs[p].load(), 1) << p;
  // The pool is usable afterwards.
  pool.run(runs.size(), job);
  EXPECT_EQ(runs.back().load(), 2);
}

// Until `done()`, yielding; false when that takes ten seconds (a fault: the
// thread it waits on never got there).
template <class Done>
bool until(const Done& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ScanPool, APartThatThrowsReachesTheCallerOnceEveryPartIsDone) {
  // On a worker (the caller is busy beside it) and on the caller (the only
  // worker is held by another call), the exception leaves `run` only after
  // every other part ran, and the pool serves the next call.
  for (bool on_worker : {true, false}) {
    ScanPool pool(1);
    std::atomic<bool> hold{true};
    std::atomic<int> holding{0};
    const std::function<void(std::size_t)> wait = [&](std::size_t) {
      holding.fetch_add(1);
      while (hold.load()) std::this_thread::yield();
    };
    std::thread other;
    if (!on_worker) {
      other = std::thread([&] { pool.run(2, wait); });
      ASSERT_TRUE(until([&] { return holding.load() == 2; }));
    }
    std::atomic<bool> threw{false};
    std::atomic<int> runs{0};
    const std::function<void(std::size_t)> job = [&](std::size_t part) {
      runs.fetch_add(1);
      if (part == 0) {
        threw.store(true);
        throw std::runtime_error("part failed");
      }
    };
    const std::function<void()> beside = [&] { EXPECT_TRUE(until([&] { return threw.load(); })); };
    EXPECT_THROW(pool.run(on_worker ? 3 : 1, job, on_worker ? &beside : nullptr), std::runtime_error) << on_worker;
    EXPECT_EQ(runs.load(), on_worker ? 3 : 1) << on_worker;
    hold.store(false);
    if (other.joinable()) other.join();
    std::vector<std::atomic<int>> again(8);
    pool.run(again.size(), [&](std::size_t part) { again[part].fetch_add(1); });
    for (auto& n : again) EXPECT_EQ(n.load(), 1) << on_worker;
    EXPECT_EQ(runs.load(), on_worker ? 3 : 1) << on_worker;
  }
}

TEST(ScanPool, ASplitAskedForBesideAnotherSharesTheThreads) {
  // Text legs read their posting lists with a split of their own while the
  // pool scans vectors beside them: the inner split's parts must run side
  // by side on the pool's threads, not one after another on the caller.
  ScanPool pool(3);
  std::vector<std::atomic<int>> outer(16);
  constexpr std::size_t kInner = 4;
  std::vector<std::atomic<int>> inner(kInner);
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> met{0};
  const std::function<void(std::size_t)> outer_job = [&](std::size_t part) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    outer[part].fetch_add(1);
  };
  // Each inner part waits until every inner part has started: only parts
  // running at once get past it before the time runs out.
  const std::function<void(std::size_t)> inner_job = [&](std::size_t part) {
    inner[part].fetch_add(1);
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < kInner && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started.load() == kInner) met.fetch_add(1);
  };
  const std::function<void()> beside = [&] { pool.run(inner.size(), inner_job); };
  pool.run(outer.size(), outer_job, &beside);
  for (std::size_t p = 0; p < outer.size(); ++p) EXPECT_EQ(outer[p].load(), 1) << p;
  for (std::size_t p = 0; p < inner.size(); ++p) EXPECT_EQ(inner[p].load(), 1) << p;
  EXPECT_EQ(met.load(), kInner);
}

TEST(ScanPool, CallsMadeFromPartsFinish) {
  // A part that splits work of its own (on a worker or on the caller) waits
  // only on parts that run; nested three deep, every part runs once.
  ScanPool pool(2);
  std::atomic<int> leaves{0};
  std::atomic<int> middles{0};
  const std::function<void(std::size_t)> leaf = [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    leaves.fetch_add(1);
  };
  const std::function<void(std::size_t)> middle = [&](std::size_t) {
    middles.fetch_add(1);
    pool.run(3, leaf);
  };
  const std::function<void(std::size_t)> top = [&](std::size_t) { pool.run(4, middle); };
  for (int round = 0; round < 20; ++round) pool.run(5, top);
  EXPECT_EQ(middles.load(), 20 * 5 * 4);
  EXPECT_EQ(leaves.load(), 20 * 5 * 4 * 3);
}

// A start of the n-th thread on that fails as std::thread's constructor
// does when the process may start no more threads (EAGAIN), or when the
// thread's state cannot be allocated.
ScanPool::StartThread failing_after(std::size_t started, bool out_of_memory) {
  auto count = std::make_shared<std::size_t>(0);
  return [=](std::function<void()> body) {
    if ((*count)++ >= started) {
      if (out_of_memory) throw std::bad_alloc();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return ScanPool::start_thread(std::move(body));
  };
}

TEST(ScanPool, AThreadThatCannotStartLeavesThePoolWithThoseItStarted) {
  // The module is a guest in its host's process: a thread limit reached
  // while the pool starts is no abort. The pool works on the threads it
  // has, or on the caller alone, and every call still runs each part once.
  for (std::size_t started : {0U, 1U, 2U}) {
    for (bool out_of_memory : {false, true}) {
      ScanPool pool(3, failing_after(started, out_of_memory));
      EXPECT_EQ(pool.threads(), started);
      std::vector<std::atomic<int>> runs(17);
      std::atomic<int> off_caller{0};
      const auto caller = std::this_thread::get_id();
      const std::function<void(std::size_t)> job = [&](std::size_t part) {
        runs[part].fetch_add(1);
        if (std::this_thread::get_id() != caller) off_caller.fetch_add(1);
      };
      const std::function<void()> beside = [&] { pool.run(4, [](std::size_t) {}); };
      pool.run(runs.size(), job, &beside);
      pool.run(runs.size(), job);
      for (std::size_t p = 0; p < runs.size(); ++p) EXPECT_EQ(runs[p].load(), 2) << started << " part " << p;
      if (started == 0) {
        EXPECT_EQ(off_caller.load(), 0);
      }
    }
  }
}

// A handle's pool started from a thread pinned to `cores` of the cores the
// process may use, as a process started under taskset starts it: the number
// of its threads, or none when it has none.
std::optional<std::size_t> pool_threads_when_pinned(std::size_t cores) {
  std::optional<std::size_t> threads;
  EXPECT_TRUE(test_support::run_pinned(cores, [&] {
    testing::TempMemory mem;
    if (ScanPool* pool = handle_scan_pool(mem.store())) threads = pool->threads();
  }));
  return threads;
}

TEST(ScanPool, AHandleStartsOneThreadFewerThanTheCoresItMayUse) {
  // One thread per machine core on a process pinned to fewer cores would
  // have the scan's parts wait on each other.
  EXPECT_EQ(pool_threads_when_pinned(1), std::nullopt);
  const std::size_t cores = core::usable_cores();
  for (std::size_t n = 2; n <= std::min<std::size_t>(cores, VectorCache::kMaxHelpers + 2); ++n) {
    EXPECT_EQ(pool_threads_when_pinned(n), std::optional<std::size_t>(std::min(n - 1, VectorCache::kMaxHelpers)))
        << n << " cores";
  }
}

}  // namespace
}  // namespace kelno::store
