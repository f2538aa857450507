// The read-ahead of a connection's index seeks, judged by what the seeks
// then read: pages the connection's own cache holds are not in the
// kernel's once the kernel lets them go, so a walk finds them missing and
// asks for them, though the seeks never read them.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "page_residency.hpp"
#include "store/embedded_db.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::PageResidency;
using testing::TempDir;

constexpr std::int64_t kA = 7;
constexpr std::int64_t kB = 3;
constexpr std::string_view kSeeks = "SELECT COUNT(*), SUM(d) FROM t INDEXED BY ix WHERE a = ?1 AND b = ?2";

std::unique_ptr<EmbeddedDb> open_db(const std::string& path) {
  auto db = EmbeddedDb::open(path, std::nullopt, {});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

// 60,000 rows in shuffled order, a third of them the sought (a, b), so
// that their leaves lie all over the file; the log folded into the file.
void fill(const std::string& path) {
  auto db = open_db(path);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->execute("CREATE TABLE t(a INTEGER, b INTEGER, c INTEGER, d INTEGER)", {}));
  ASSERT_TRUE(db->execute("CREATE INDEX ix ON t(a, b, c, d)", {}));
  std::mt19937_64 rng(5);
  std::vector<std::int64_t> order(60'000);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  ASSERT_TRUE(db->begin());
  for (std::int64_t i : order) {
    const bool sought = i % 3 == 0;
    ASSERT_TRUE(db->execute_hot("INSERT INTO t(a, b, c, d) VALUES (?1, ?2, ?3, ?4)",
                                {pi(sought ? kA : i % 5), pi(sought ? kB : i % 2), pi(i * 131), pi(i % 4)}));
  }
  ASSERT_TRUE(db->commit());
  db->drain_log();
}


// Seeks the connection answers from its own cache stop the walks after a
// few, but for one now and then; seeks that read the pages asked for (the
// connection's cache far smaller than the list) keep every call walking. A walk
// reads the index's root through a descriptor of its own, so the root
// being back in the kernel's memory tells that a walk was made.
TEST(HeldPagesReadAheadTest, SeeksAnsweredFromTheConnectionsOwnCacheStopTheWalks) {
  TempDir dir;
  const std::string path = dir.path("held.db");
  fill(path);
  const IndexKeyRange whole{.low = {kA, kB, std::numeric_limits<std::int64_t>::min(), 0},
                            .high = {kA, kB, std::numeric_limits<std::int64_t>::max(), 0}};
  for (const bool cache_small : {false, true}) {
    auto db = open_db(path);
    ASSERT_NE(db, nullptr);
    // Every page through the connection's cache, none through a mapping:
    // as the pages past the mapping of a large file are read.
    ASSERT_TRUE(db->query("PRAGMA mmap_size=0", {}));
    if (cache_small) {
      ASSERT_TRUE(db->query("PRAGMA cache_size=8", {}));
    }
    auto root_row = db->query("SELECT rootpage FROM sqlite_master WHERE name = 'ix'", {});
    ASSERT_TRUE(root_row && !root_row->empty());
    const auto root = static_cast<std::uint32_t>(root_row->front().integer(0).value_or(0));
    auto counted = db->query(kSeeks, {pi(kA), pi(kB)});
    ASSERT_TRUE(counted && !counted->empty());
    ASSERT_EQ(counted->front().integer(0), std::optional<std::int64_t>{20'000});
    const PageResidency file(path);
    ASSERT_TRUE(file.usable());
    std::size_t walks = 0;
    constexpr std::size_t kCalls = 36;
    for (std::size_t call = 0; call < kCalls; ++call) {
      if (!file.drop()) {
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
      }
      db->read_ahead_index("ix", std::span(&whole, 1), 3);
      if (file.in_memory(root)) ++walks;
      auto again = db->query(kSeeks, {pi(kA), pi(kB)});
      ASSERT_TRUE(again && !again->empty());
      EXPECT_EQ(again->front().integer(1), counted->front().integer(1));
      db->index_seeks_done();
    }
    if (cache_small) {
      EXPECT_EQ(walks, kCalls);
    } else {
      EXPECT_GE(walks, 4U);
      EXPECT_LE(walks, 4U + kCalls / 16 + 1);
    }
  }
}

}  // namespace
}  // namespace kelno::store
