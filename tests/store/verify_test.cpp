// verify() reads the audit chain's head, the records and the tombstones as
// of one moment, on a memory file and on PostgreSQL; the chain's head is
// read as the appender reads it, and an imported chain is walked from the
// row its import wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/authz/audit_observation.hpp"
#include "core/record/grain_reader.hpp"
#include "pg_test_server.hpp"
#include "store/fault_db.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_chain_check.hpp"
#include "store/governance/verify.hpp"
#include "store/governance/verify_columns.hpp"
#include "store/open.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

core::Observation audit_record() {
  return core::audit_observation("svc:cleaner", "delete", "hash:x", std::nullopt, 0, 1700000000000);
}

// `reader` runs verify() through a FaultDb whose plan lets the test act
// between its statements; `append` stores one more audit record, as
// another process would.
struct Race {
  Kelno& reader;
  FaultPlan& plan;
  std::function<void()> append;
};

// With `before` records stored, an audit record appended while the reader
// reads the records is left for the next check: the first check sees the
// chain, and the rows, as they were when it began.
void expect_a_record_appended_meanwhile_left_for_the_next_check(const Race& race, std::uint64_t before) {
  SCOPED_TRACE("records before: " + std::to_string(before));
  auto sound = verify(race.reader);
  ASSERT_TRUE(sound) << sound.error().to_string();
  ASSERT_EQ(sound->audit_records, before);
  bool appended = false;
  race.plan.before_statement = [&](std::string_view sql) {
    if (sql != kVerifiedRows || appended) return;
    appended = true;
    race.append();
  };
  auto during = verify(race.reader);
  race.plan.before_statement = nullptr;
  ASSERT_TRUE(appended);
  ASSERT_TRUE(during) << during.error().to_string();
  EXPECT_EQ(during->audit_break, std::nullopt);
  EXPECT_EQ(during->audit_records, before);
  EXPECT_EQ(during->grains, sound->grains);
  auto after = verify(race.reader);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->audit_break, std::nullopt);
  EXPECT_EQ(after->audit_records, before + 1);
  EXPECT_EQ(after->grains, sound->grains + 1);
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(VerifySnapshot, ARecordAppendedMeanwhileOnAMemoryFileIsLeftForTheNextCheck) {
  // A memory file has one writer, in another process: here its commit is
  // the rows a copy of the memory stored for the record, copied in by a
  // connection of the test's own while a read-only handle verifies.
  for (const std::uint64_t before : {0u, 1u}) {
    testing::TempMemory memory;
    for (std::uint64_t i = 0; i < before; ++i) ASSERT_TRUE(append_audit(memory.store(), audit_record()));
    const std::string copy = memory.path() + ".copy";
    run_sql(memory.path(), "VACUUM INTO '" + copy + "'");
    {
      auto writer = open_internal(copy, std::nullopt, TelemetryMode::Off);
      ASSERT_TRUE(writer) << writer.error().to_string();
      ASSERT_TRUE(append_audit(**writer, audit_record()));
    }
    KelnoOptions read_only;
    read_only.read_only = true;
    memory.reopen(read_only);
    const auto append = [&] {
      run_sql(memory.path(), "ATTACH '" + copy + "' AS c; BEGIN IMMEDIATE; "
                             "INSERT OR IGNORE INTO terms SELECT * FROM c.terms; "
                             "INSERT INTO grains SELECT * FROM c.grains WHERE hash NOT IN (SELECT hash FROM grains); "
                             "INSERT OR REPLACE INTO meta SELECT * FROM c.meta WHERE k = 'audit_head:tier2'; COMMIT");
    };
    expect_a_record_appended_meanwhile_left_for_the_next_check({memory.store(), memory.plan(), append}, before);
  }
}

TEST(VerifySnapshot, ARecordAppendedMeanwhileOnPostgresIsLeftForTheNextCheck) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string schema = pg::testing::fresh_schema("verify_snapshot");
  struct Dropped {
    std::string schema;
    ~Dropped() { pg::testing::run_outside("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
  } dropped{schema};
  auto open = [&] { return open_postgres_internal(pg::testing::server_url(), schema, std::nullopt, TelemetryMode::Off); };
  auto reader = open();
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto writer = open();
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto plan = std::make_shared<FaultPlan>();
  (*reader)->wrap_db([plan](std::unique_ptr<Db> inner) { return std::make_unique<FaultDb>(std::move(inner), plan); });
  const auto append = [&] {
    auto added = append_audit(**writer, audit_record());
    EXPECT_TRUE(added) << added.error().to_string();
  };
  // The second round starts from the chain the first one left.
  for (const std::uint64_t before : {0u, 1u})
    expect_a_record_appended_meanwhile_left_for_the_next_check({**reader, *plan, append}, before);
}

// The decoded records of a chain of `n`, linked as the appender links them.
std::vector<core::DeserializedGrain> chain_of(std::size_t n) {
  std::vector<core::DeserializedGrain> out;
  std::optional<std::string> previous;
  for (std::uint64_t seq = 1; seq <= n; ++seq) {
    core::Observation record = audit_record();
    core::chain_audit_observation(record, previous, seq);
    auto bytes = record.serialize_dyn();
    EXPECT_TRUE(bytes);
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(bytes->bytes));
    EXPECT_TRUE(grain);
    previous = grain->hash.to_hex();
    out.push_back(std::move(*grain));
  }
  return out;
}

TEST(AuditChainCheck, TheHeadIsReadAsTheAppenderReadsIt) {
  const std::vector<core::DeserializedGrain> chain = chain_of(2);
  const std::string first = chain[0].hash.to_hex();
  const std::string second = chain[1].hash.to_hex();
  struct Case {
    std::optional<std::string> head;
    std::optional<std::string> broken;  // none: the chain holds
    std::uint64_t records;
  };
  const std::vector<Case> cases = {
      {"2:" + second, std::nullopt, 2},
      // The appender continues after "+2:…" at place 3.
      {"+2:" + second, std::nullopt, 2},
      // A head one behind: the newer record is still being appended.
      {"1:" + first, std::nullopt, 1},
      {"2:" + first, "record 2: the chain head names another address for it", 2},
      {"3:" + second, "record 3: no record holds this place", 2},
      {std::nullopt, "record 2: no chain head names the newest record", 2},
      {"2", "the chain head \"2\" names no place", 2},
      {"x2:" + second, "the chain head \"x2:" + second + "\" names no place", 2},
      // The appender has no place after this one.
      {"18446744073709551615:" + second, "the chain head \"18446744073709551615:" + second + "\" names no place", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.value_or("<no head>"));
    AuditChainCheck check(c.head);
    for (const core::DeserializedGrain& record : chain) check.note(record);
    EXPECT_EQ(check.first_break(), c.broken);
    EXPECT_EQ(check.records(), c.records);
  }
}

// An imported chain's row names its first record in its key and its newest
// in its value; the walk between them claims those records, and a chain
// that starts past place 1 (its earlier records never arrived) holds.
TEST(AuditChainCheck, AnImportedChainIsWalkedFromItsRow) {
  const std::vector<core::DeserializedGrain> chain = chain_of(3);
  const std::string first = chain[0].hash.to_hex();
  const std::string second = chain[1].hash.to_hex();
  const std::string third = chain[2].hash.to_hex();
  const std::string from = "record 3 of the chain imported from ";
  struct Case {
    std::string key;    // after "audit_import:"
    std::string value;
    std::optional<std::string> broken;
    std::uint64_t records;
  };
  const std::vector<Case> cases = {
      {"1:" + first, "3:" + third, std::nullopt, 3},
      // Begun where the records here begin: the first two are then left to
      // the own chain, which has no head for them.
      {"3:" + third, "3:" + third, "record 2: no chain head names the newest record", 3},
      {"2:" + second, "3:" + third, "record 1: no chain head names the newest record", 3},
      {"1:" + first, "3:" + second, from + first + ": the record " + second + " there holds place 2", 3},
      {"1:" + first, "4:" + third, "record 4 of the chain imported from " + first + ": the record " + third +
                                       " there holds place 3", 3},
      {"2:" + first, "3:" + third, "record 2 of the chain imported from " + first + ": its row names another "
                                                                                  "first record", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    AuditChainCheck check(std::nullopt, {{c.key, c.value}});
    for (const core::DeserializedGrain& record : chain) check.note(record);
    EXPECT_EQ(check.first_break(), c.broken);
    EXPECT_EQ(check.records(), c.records);
  }
  // Rows that do not read name themselves.
  for (const std::string& value : {std::string("0:") + third, "3:" + std::string(63, 'a'), "3:" + third + "x",
                                   "1:" + third, "3:" + std::string(64, 'A'), std::string("+3:") + third}) {
    SCOPED_TRACE(value);
    AuditChainCheck check(std::nullopt, {{"2:" + second, value}});
    for (const core::DeserializedGrain& record : chain) check.note(record);
    EXPECT_EQ(check.first_break(), "the imported chain row \"audit_import:2:" + second + "\" does not read");
  }
}

}  // namespace
}  // namespace kelno::store
