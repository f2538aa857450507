// Rows handed to the file backend as one run: the table ends up as one
// insert per row would leave it, on every kind of file, and a run fails as
// its statements would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/embedded_db.hpp"
#include "store/fault_db.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

constexpr std::string_view kRow = "(?,?,NULL,?,?)";

// Every row with its rowid, each value as its type and bytes.
std::vector<std::string> dump(Db& db, const std::string& table) {
  auto rows = db.query("SELECT rowid || ':' || typeof(k) || hex(k) || ',' || typeof(a) || hex(a) || ',' || "
                       "typeof(b) || hex(b) || ',' || typeof(c) || hex(c) || ',' || typeof(d) || hex(d) FROM " +
                           table + " ORDER BY rowid",
                       {});
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().to_string());
  std::vector<std::string> out;
  if (rows) {
    for (const Row& r : *rows) out.emplace_back(*r.text(0));
  }
  return out;
}

// One statement per row: the order a run must reproduce.
void insert_one_by_one(Db& db, const std::string& verb, const std::string& table, const Params& values) {
  for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
    auto done = db.execute(verb + " INTO " + table + "(k,a,b,c,d) VALUES (?1,?2,NULL,?3,?4)",
                           {values[i], values[i + 1], values[i + 2], values[i + 3]});
    ASSERT_TRUE(done) << done.error().to_string();
  }
}

std::unique_ptr<EmbeddedDb> open_db(const std::string& path, const std::optional<SecretKey>& key,
                                    bool read_only = false) {
  auto db = EmbeddedDb::open(path, key, {.read_only = read_only});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

SecretKey test_key() {
  SecretKey::Bytes bytes;
  bytes.fill(7);
  return SecretKey(bytes);
}

TEST(RowRunTest, ARunStoresTheRowsOfOneInsertPerRowOnPlainAndSealedFiles) {
  // Every value kind, a NUL inside a text and a blob, an empty blob (a
  // blob, never NULL), a constant of the row form, and keys that repeat
  // (the later row replaces the earlier one, taking a new rowid).
  Params values;
  for (int i = 0; i < 12; ++i) {
    values.push_back(pi(i % 5));
    values.push_back(i % 3 == 0 ? SqlValue{nullptr} : SqlValue{pi(-i)});
    values.push_back(i % 2 == 0 ? pt(std::string_view("t\0x", 3)) : SqlValue{1.5 * i});
    values.push_back(i % 4 == 0 ? SqlValue{Bytes{}} : pb(std::string_view("\0\1", 2)));
  }
  std::vector<std::int64_t> integers;
  for (std::int64_t i = 0; i < 40; ++i) integers.insert(integers.end(), {i % 7, i, -i, i * 1000});

  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    TempDir dir;
    const std::optional<SecretKey> key = sealed ? std::optional<SecretKey>(test_key()) : std::nullopt;
    auto db = open_db(dir.path("m.db"), key);
    ASSERT_TRUE(db);
    for (const char* t : {"run_kv", "one_kv", "run_int", "one_int"}) {
      ASSERT_TRUE(db->execute(std::string("CREATE TABLE ") + t + "(k UNIQUE, a, b, c, d)", {}));
    }
    ASSERT_TRUE(db->begin());
    for (const char* t : {"run_kv", "one_kv"}) ASSERT_TRUE(db->execute(std::string("INSERT INTO ") + t + "(k) VALUES (99)", {}));

    auto taken = db->insert_rows({"INSERT OR REPLACE INTO run_kv(k,a,b,c,d) VALUES ", kRow, 4, values, {}});
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_TRUE(*taken);
    insert_one_by_one(*db, "INSERT OR REPLACE", "one_kv", values);

    taken = db->insert_rows({"INSERT OR REPLACE INTO run_int(k,a,b,c,d) VALUES ", kRow, 4, {}, integers});
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_TRUE(*taken);
    insert_one_by_one(*db, "INSERT OR REPLACE", "one_int", Params(integers.begin(), integers.end()));
    ASSERT_TRUE(db->commit());

    EXPECT_EQ(dump(*db, "run_kv"), dump(*db, "one_kv"));
    EXPECT_EQ(dump(*db, "run_kv").size(), 6u);
    EXPECT_EQ(dump(*db, "run_int"), dump(*db, "one_int"));
    EXPECT_EQ(dump(*db, "run_int").size(), 7u);
  }
}

TEST(RowRunTest, ARunFailsAsItsStatementsWouldAndCountsAsOneStatement) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto plan = std::make_shared<FaultPlan>();
  FaultDb db(open_db(path, std::nullopt), plan);
  ASSERT_TRUE(db.execute("CREATE TABLE t(k UNIQUE, a, b, c, d)", {}));
  ASSERT_TRUE(db.execute("INSERT INTO t(k) VALUES (5)", {}));
  std::vector<std::int64_t> rows;
  for (std::int64_t i = 0; i < 10; ++i) rows.insert(rows.end(), {i, i, i, i});
  const RowRun run{"INSERT INTO t(k,a,b,c,d) VALUES ", kRow, 4, {}, rows};

  // The sixth row collides: the error names the constraint and none of the
  // run's rows stays.
  auto collided = db.insert_rows(run);
  ASSERT_FALSE(collided);
  EXPECT_NE(collided.error().to_string().find("UNIQUE constraint failed: t.k"), std::string::npos)
      << collided.error().to_string();
  EXPECT_EQ(db.query("SELECT count(*) FROM t", {})->front().integer(0), 1);

  // One statement for the fault plan: an armed fault stops the run before
  // the file sees it.
  ASSERT_TRUE(db.execute("DELETE FROM t", {}));
  plan->arm_statement(1);
  auto faulted = db.insert_rows(run);
  ASSERT_FALSE(faulted);
  EXPECT_NE(faulted.error().to_string().find("injected fault: statement 1"), std::string::npos);
  plan->disarm();
  EXPECT_EQ(db.query("SELECT count(*) FROM t", {})->front().integer(0), 0);
  auto stored = db.insert_rows(run);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(db.query("SELECT count(*) FROM t", {})->front().integer(0), 10);

  // Runs the backend cannot read as a table are left to the caller's
  // statements, with nothing run.
  std::vector<std::int64_t> wide(17 * 2, 1);
  const std::string row17 = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  for (const RowRun& declined : {RowRun{"INSERT INTO t(k,a,b,c,d) VALUES ", row17, 17, {}, wide},
                                 RowRun{"INSERT INTO t(k,a,b,c,d) ", kRow, 4, {}, rows}}) {
    auto r = db.insert_rows(declined);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM t", {})->front().integer(0), 10);

  // A read-only handle refuses the write, as it refuses a statement.
  auto ro = open_db(path, std::nullopt, true);
  ASSERT_TRUE(ro);
  auto refused = ro->insert_rows(run);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("readonly"), std::string::npos) << refused.error().to_string();
}

}  // namespace
}  // namespace kelno::store
