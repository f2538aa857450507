// Split reads of the embedded backend: the ranges, read side by side by
// extra connections, must give exactly the rows of the plain statement, in
// its order, and give way to it wherever they could not be the same data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "store/embedded_db.hpp"
#include "store/fault_db.hpp"
#include "store/large_blocks.hpp"
#include "store/vector/scan_pool.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

constexpr std::string_view kRange = "SELECT rowid, v FROM t WHERE k = ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view kPlain = "SELECT rowid, v FROM t WHERE k = ?1";

std::unique_ptr<EmbeddedDb> open_db(const std::string& path, bool read_only = false) {
  auto db = EmbeddedDb::open(path, std::nullopt, {.read_only = read_only});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

// Rows keyed 0..4 with holes left by deletes, and rows at the far ends of
// the rowid range, where an off-by-one in the range ends would lose them.
void fill(EmbeddedDb& db, int rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ASSERT_TRUE(db.execute("CREATE TABLE t(k INTEGER, v INTEGER)", {}));
  ASSERT_TRUE(db.execute("CREATE INDEX t_k ON t(k)", {}));
  ASSERT_TRUE(db.begin());
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(db.execute_hot("INSERT INTO t(k, v) VALUES (?1, ?2)",
                               {pi(static_cast<std::int64_t>(rng() % 5)), pi(static_cast<std::int64_t>(rng()))}));
  }
  ASSERT_TRUE(db.execute("DELETE FROM t WHERE v % 7 = 0", {}));
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-3}, std::int64_t{0},
                          std::numeric_limits<std::int64_t>::max()}) {
    ASSERT_TRUE(db.execute("INSERT INTO t(rowid, k, v) VALUES (?1, 1, 42)", {pi(id)}));
  }
  // Values that are not integers, which the integer form leaves out.
  ASSERT_TRUE(db.execute("INSERT INTO t(k, v) VALUES (1, NULL), (1, 4.5), (1, '6'), (1, x'07'), (4, NULL)", {}));
  ASSERT_TRUE(db.commit());
}

// The rows whose every value is an integer, flattened.
std::vector<std::int64_t> flat(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) {
    if (r.integer(0) && r.integer(1)) {
      out.push_back(*r.integer(0));
      out.push_back(*r.integer(1));
    }
  }
  return out;
}

std::vector<std::int64_t> values(const IntRun& run) { return {run.begin(), run.end()}; }

std::vector<std::vector<std::int64_t>> ints(const std::vector<Row>& rows) {
  std::vector<std::vector<std::int64_t>> out;
  for (const Row& r : rows) out.push_back({r.integer(0).value_or(-1), r.integer(1).value_or(-1)});
  return out;
}

TEST(SplitRead, RangesGiveThePlainRowsInTheirOrder) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto writer = open_db(path);
    fill(*writer, 5000, 7);
    // A file still in rollback mode, as older builds wrote it: read-only
    // handles read it split too (the writing open below converts it).
    ASSERT_TRUE(writer->query("PRAGMA journal_mode=DELETE", {}));
  }
  ScanPool pool(3);
  for (bool read_only : {true, false}) {
    auto db = open_db(path, read_only);
    // The end only spreads the ranges: one far below the last rowid leaves
    // the rest to the last range, one of zero reads a single range.
    for (std::string_view end : {"SELECT MAX(rowid) FROM t WHERE rowid < 1000000", "SELECT 40", "SELECT 0",
                                 "SELECT MAX(rowid) FROM t"}) {
      for (std::size_t parts : {2U, 3U, 4U, 7U}) {
        for (std::int64_t per : {1, 500, 100000}) {
          for (std::int64_t k : {0, 1, 4, 9}) {
            auto plain = db->query(kPlain, {pi(k)});
            ASSERT_TRUE(plain);
            auto split = db->query_split(kRange, {pi(k)}, {end, parts, per, [&pool] { return &pool; }});
            ASSERT_TRUE(split) << split.error().to_string();
            ASSERT_TRUE(split->has_value()) << "a plain file outside a transaction reads split";
            EXPECT_EQ(ints(**split), ints(*plain))
                << (read_only ? "read-only " : "") << end << " parts " << parts << " per " << per << " k " << k;
            auto split_ints = db->query_split_ints(kRange, {pi(k)}, {end, parts, per, [&pool] { return &pool; }}, 2);
            ASSERT_TRUE(split_ints) << split_ints.error().to_string();
            ASSERT_TRUE(split_ints->has_value());
            EXPECT_EQ(values(**split_ints), flat(*plain))
                << "integers, " << (read_only ? "read-only " : "") << end << " parts " << parts << " per " << per
                << " k " << k;
          }
        }
      }
    }
  }
}

// Ranges long enough that each part's integers are pages of their own, and
// short enough that they come from the heap: still the plain rows in
// order, and the parts' pages all given back once the read returns but
// the answer's own (a writer's helper threads keep nothing of a list).
TEST(SplitRead, LongRangesGiveThePlainIntegersAndKeepNoPages) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto db = open_db(path);
  ASSERT_TRUE(db->execute("CREATE TABLE t(k INTEGER, v INTEGER)", {}));
  ASSERT_TRUE(db->execute("CREATE INDEX t_k ON t(k)", {}));
  ASSERT_TRUE(db->begin());
  for (std::int64_t i = 0; i < 120'000; ++i) {
    ASSERT_TRUE(db->execute_hot("INSERT INTO t(k, v) VALUES (?1, ?2)", {pi(i % 10 == 0 ? 2 : 1), pi(i * 31 % 9973)}));
  }
  ASSERT_TRUE(db->commit());
  ScanPool pool(3);
  const std::size_t before = large_blocks::mapped_in_process();
  for (std::int64_t k : {1, 2}) {
    auto plain = db->query(kPlain, {pi(k)});
    ASSERT_TRUE(plain);
    for (std::size_t parts : {2U, 4U}) {
      auto split = db->query_split_ints(kRange, {pi(k)}, {"SELECT MAX(rowid) FROM t", parts, 1, [&pool] { return &pool; }}, 2);
      ASSERT_TRUE(split) << split.error().to_string();
      ASSERT_TRUE(split->has_value());
      EXPECT_EQ(values(**split), flat(*plain)) << "k " << k << " parts " << parts;
      const std::size_t held = (*split)->capacity() * sizeof(std::int64_t);
      EXPECT_EQ(large_blocks::mapped_in_process(), before + (held >= large_blocks::kMappedFrom ? held : 0))
          << "only the answer's pages are held; k " << k << " parts " << parts;
      split->reset();
      EXPECT_EQ(large_blocks::mapped_in_process(), before) << "k " << k << " parts " << parts;
    }
  }
}

TEST(SplitRead, GivesWayWhereTheRangesCouldSeeOtherData) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto db = open_db(path);
  fill(*db, 200, 3);
  ScanPool pool(2);
  const SplitRead split{"SELECT MAX(rowid) FROM t WHERE rowid < 1000", 3, 1, [&pool] { return &pool; }};
  auto answers_none = [&](const std::string& why) {
    auto r = db->query_split(kRange, {pi(1)}, split);
    ASSERT_TRUE(r) << why << ": " << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << why;
    auto n = db->query_split_ints(kRange, {pi(1)}, split, 2);
    ASSERT_TRUE(n) << why << ": " << n.error().to_string();
    EXPECT_FALSE(n->has_value()) << "integers, " << why;
  };

  // Inside a transaction the ranges of other connections would miss its
  // uncommitted rows.
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->execute("INSERT INTO t(k, v) VALUES (1, 5)", {}));
  answers_none("inside a transaction");
  ASSERT_TRUE(db->rollback());

  EXPECT_FALSE(db->query_split(kRange, {pi(1)}, {split.end_sql, 3, 1, {}})->has_value()) << "no pool";
  EXPECT_FALSE(db->query_split(kRange, {pi(1)}, {split.end_sql, 1, 1, split.pool})->has_value()) << "one part";
  db->set_split_reads(false);
  answers_none("switched off");
  db->set_split_reads(true);

  // Write-ahead logging gives every connection a snapshot of its own: the
  // writing handle (the file's one writer) reads split, a read-only one,
  // beside which another process may commit, never does.
  auto mode = db->query("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode && !mode->empty());
  ASSERT_EQ(mode->front().text(0), "wal");
  {
    auto reader = open_db(path, true);
    auto r = reader->query_split(kRange, {pi(1)}, split);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << "read-only beside a write-ahead log";
  }
  auto back = db->query_split(kRange, {pi(1)}, split);
  ASSERT_TRUE(back && back->has_value());
  auto wrong = db->query_split_ints(kRange, {pi(1)}, split, 3);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value()) << "another width than the statement's";
  FaultDb faults(std::move(db), std::make_shared<FaultPlan>());
  auto wrapped = faults.query_split_ints(kRange, {pi(1)}, split, 2);
  ASSERT_TRUE(wrapped);
  EXPECT_FALSE(wrapped->has_value()) << "the wrapper reads nothing split";
}

// A held read snapshot is one transaction that only reads: the ranges read
// in it are the plain rows, as in the split's own transaction, and it ends
// with nothing held.
TEST(SplitRead, ReadsSplitInsideAHeldReadSnapshot) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto db = open_db(path);
  fill(*db, 3000, 11);
  ScanPool pool(3);
  const SplitRead split{"SELECT MAX(rowid) FROM t WHERE rowid < 1000000", 4, 1, [&pool] { return &pool; }};
  auto plain = db->query(kPlain, {pi(2)});
  ASSERT_TRUE(plain);

  ASSERT_TRUE(db->begin_read());
  EXPECT_FALSE(db->begin_read()) << "a snapshot is not opened inside another";
  for (int round = 0; round < 2; ++round) {
    auto r = db->query_split(kRange, {pi(2)}, split);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value()) << "round " << round;
    EXPECT_EQ(ints(**r), ints(*plain)) << "round " << round;
  }
  db->end_read();

  // Ended, another connection commits at once and this one sees it.
  {
    auto other = open_db(path);
    ASSERT_TRUE(other->execute("INSERT INTO t(k, v) VALUES (2, 77)", {}));
  }
  auto after = db->query(kPlain, {pi(2)});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), plain->size() + 1);

  // Inside a transaction of the caller nothing is opened, and the caller's
  // own rows stay its own.
  ASSERT_TRUE(db->begin());
  EXPECT_FALSE(db->begin_read());
  ASSERT_TRUE(db->execute("INSERT INTO t(k, v) VALUES (2, 78)", {}));
  auto mid = db->query_split(kRange, {pi(2)}, split);
  ASSERT_TRUE(mid);
  EXPECT_FALSE(mid->has_value());
  ASSERT_TRUE(db->rollback());
}

TEST(SplitRead, AnotherFileAtThePathIsNeverRead) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto writer = open_db(path);
    fill(*writer, 300, 5);
    // Read-only handles read split only a file in rollback mode.
    ASSERT_TRUE(writer->query("PRAGMA journal_mode=DELETE", {}));
  }
  auto db = open_db(path, true);
  auto plain = db->query(kPlain, {pi(2)});
  ASSERT_TRUE(plain);
  // The open file moves away and a different database takes its path: the
  // extra connections would open that one.
  std::filesystem::rename(path, dir.path("moved.db"));
  {
    auto other = open_db(path);
    fill(*other, 300, 6);
  }
  ScanPool pool(3);
  const SplitRead split{"SELECT MAX(rowid) FROM t WHERE rowid < 1000", 4, 1, [&pool] { return &pool; }};
  auto split_rows = db->query_split(kRange, {pi(2)}, split);
  ASSERT_TRUE(split_rows) << split_rows.error().to_string();
  ASSERT_TRUE(split_rows->has_value());
  EXPECT_EQ(ints(**split_rows), ints(*plain));
}

bool wait_warmed(const EmbeddedDb& db) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!db.warmed() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return db.warmed();
}

// The warm-up holds the extra connections for a while: split reads made
// during it, after it, after another connection's commit, and over a path
// that leads to another file by the time it opens them give the plain rows.
TEST(SplitRead, AConnectionWarmingInTheBackgroundReadsThePlainRows) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto writer = open_db(path);
    fill(*writer, 20000, 13);
    // Read-only handles read split only a file in rollback mode; the
    // read-write round converts it.
    ASSERT_TRUE(writer->query("PRAGMA journal_mode=DELETE", {}));
  }
  ScanPool pool(3);
  const SplitRead split{"SELECT MAX(rowid) FROM t WHERE rowid < 1000000", 4, 1, [&pool] { return &pool; }};
  auto check = [&](EmbeddedDb& db, const std::string& when) {
    for (std::int64_t k : {0, 1, 4}) {
      auto plain = db.query(kPlain, {pi(k)});
      ASSERT_TRUE(plain);
      auto r = db.query_split(kRange, {pi(k)}, split);
      ASSERT_TRUE(r) << when << ": " << r.error().to_string();
      ASSERT_TRUE(r->has_value()) << when;
      EXPECT_EQ(ints(**r), ints(*plain)) << when << " k " << k;
    }
  };
  for (bool read_only : {true, false}) {
    const std::string mode = read_only ? "read-only, " : "read-write, ";
    auto db = open_db(path, read_only);
    db->warm_in_background(3);
    check(*db, mode + "while warming");
    ASSERT_TRUE(wait_warmed(*db)) << mode;
    check(*db, mode + "warmed");
    db->warm_in_background(3);
    EXPECT_TRUE(db->warmed()) << mode << "a second warm-up is none";
    {
      auto other = open_db(path);
      // Its open converts the file; the read-only round keeps it as it was.
      if (read_only) {
        ASSERT_TRUE(other->query("PRAGMA journal_mode=DELETE", {}));
      }
      ASSERT_TRUE(other->execute("UPDATE t SET v = v + 1 WHERE k = 1", {}));
      ASSERT_TRUE(other->execute("INSERT INTO t(k, v) VALUES (4, 9)", {}));
    }
    check(*db, mode + "after another connection's commit");
  }

  // The file moves away and another takes its path before the warm-up
  // opens its connections.
  {
    auto writer = open_db(path);
    ASSERT_TRUE(writer->query("PRAGMA journal_mode=DELETE", {}));
  }
  auto db = open_db(path, true);
  auto plain = db->query(kPlain, {pi(2)});
  ASSERT_TRUE(plain);
  std::filesystem::rename(path, dir.path("moved.db"));
  {
    auto other = open_db(path);
    fill(*other, 300, 6);
  }
  db->warm_in_background(3);
  ASSERT_TRUE(wait_warmed(*db));
  auto r = db->query_split(kRange, {pi(2)}, split);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(ints(**r), ints(*plain));
}

// A connection closed while it warms stops the warm-up first.
TEST(SplitRead, AConnectionClosedWhileWarmingStopsTheWarmUp) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto writer = open_db(path);
    fill(*writer, 20000, 17);
  }
  for (int round = 0; round < 20; ++round) {
    auto db = open_db(path, round % 2 == 0);
    db->warm_in_background(static_cast<std::size_t>(round % 4));
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
  }
  auto db = open_db(path, true);
  auto rows = db->query(kPlain, {pi(3)});
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->empty());
}

TEST(SplitRead, SealedFilesAreNotReadSplit) {
  TempDir dir;
  SecretKey::Bytes bytes{};
  bytes.fill(7);
  const SecretKey key(bytes);
  auto db = EmbeddedDb::open(dir.path("sealed.db"), key);
  ASSERT_TRUE(db) << db.error().to_string();
  fill(**db, 100, 4);
  (*db)->warm_in_background(2);
  EXPECT_TRUE((*db)->warmed()) << "sealed pages are never mapped, so nothing warms";
  ScanPool pool(2);
  auto split = (*db)->query_split(kRange, {pi(1)}, {"SELECT 100", 3, 1, [&pool] { return &pool; }});
  ASSERT_TRUE(split);
  EXPECT_FALSE(split->has_value());
}

}  // namespace
}  // namespace kelno::store
