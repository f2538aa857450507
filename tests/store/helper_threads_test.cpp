// A handle's helper threads only speed work up: an open whose warm-up or
// scan pool cannot start a thread (a thread limit, no memory) opens, reads,
// writes and closes as one that started them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/usable_cores.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/batch_parallel.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::fact;

struct Refusal {
  const char* name;
  std::function<void()> fail;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> all{
      {"thread limit", [] { throw std::system_error(EAGAIN, std::generic_category(), "pthread_create"); }},
      {"no memory", [] { throw std::bad_alloc(); }},
  };
  return all;
}

// Adds `n` facts in one batch (split over the helpers from 64 on) and reads
// each back.
void write_and_read(Kelno& store, int n, const std::string& tag) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < n; ++i) facts.push_back(fact(tag + std::to_string(i), "likes", "tea " + std::to_string(i)));
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  auto hashes = add_batch_inner(store, batch);
  ASSERT_TRUE(hashes) << tag << hashes.error().to_string();
  ASSERT_EQ(hashes->size(), static_cast<std::size_t>(n));
  for (const core::Hash& h : *hashes) ASSERT_TRUE(get(store, h)) << tag;
}

TEST(HelperThreads, AnOpenWhoseThreadsCannotStartGoesOnWithoutThem) {
  const bool helpers_wanted = core::usable_cores() > 1;
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    testing::TempMemory m;
    write_and_read(m.store(), 3000, "before-");

    std::atomic<int> asked{0};
    KelnoOptions options;
    options.start_thread = [&](std::function<void()>) -> std::thread {
      asked.fetch_add(1);
      refusal.fail();
      return {};
    };
    m.reopen(options);
    // The warm-up asked for its thread during the open.
    if (helpers_wanted) {
      EXPECT_GE(asked.load(), 1);
    }
    const int at_open = asked.load();

    write_and_read(m.store(), 200, "after-");
    std::atomic<long> sum{0};
    for_each_grain(m.store(), 5000, [&](std::size_t i) { sum.fetch_add(static_cast<long>(i)); });
    EXPECT_EQ(sum.load(), 5000L * 4999L / 2L) << "every part runs on the caller";
    EXPECT_EQ(handle_scan_pool(m.store()), nullptr) << "a pool of no threads leaves the splits serial";
    if (helpers_wanted) {
      EXPECT_GT(asked.load(), at_open) << "the scan pool asked too";
    }
    EXPECT_EQ(m.count("grains"), 3200);

    // Closes cleanly (nothing joins a thread that never started), and the
    // memory opens again with threads that start.
    m.reopen();
    write_and_read(m.store(), 100, "again-");
    EXPECT_EQ(m.count("grains"), 3300);
  }
}

}  // namespace
}  // namespace kelno::store
