/*
 * Runs imports into a temporary store and follows the text index, which is deferred while grains
 * are written and closed at the end. The tests check that the deferral ends, that the closing step
 * handles just the new rows, and what remains when its commit fails. Commit faults and statement
 * counts come from the fixture's plan, and the first tests cover the report's note limit and the
 * reading of times.
 */
#include "store/edges/migrate/migrate_payload.hpp"

#include <gtest/gtest.h>

#include "store/write/rebuild_links.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

// The first 50 notes are kept; the 51st is replaced by a marker and the rest are dropped, so 60
// notes give 51 entries.
TEST(MigrateReport, NotesAreCappedWithOneMarker) {
  MigrateReport r;
  for (int i = 0; i < 60; ++i) r.note("n" + std::to_string(i));
  ASSERT_EQ(r.notes.size(), 51u);
  EXPECT_EQ(r.notes[49], "n49");
  EXPECT_EQ(r.notes[50], "\u2026 further notes suppressed");
  // Counted in bytes: the ellipsis takes three in UTF-8 and the rest of the marker 25.
  EXPECT_EQ(r.notes[50].size(), 28u);
}

TEST(MigrateReport, ImportTimes) {
  using nlohmann::json;
  // A number's size decides its unit: 1.7e9 is read as seconds and multiplied by 1000, while
  // 1.7e12 is taken as milliseconds already. Values out of range stop at the largest integer, and
  // a bare date means midnight UTC.
  struct Case {
    json value;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {json(1.7e9), 1'700'000'000'000},
      {json(1.7e12), 1'700'000'000'000},
      {json(0), 0},
      {json(-2), -2000},
      {json(1e30), std::numeric_limits<std::int64_t>::max()},
      {json("2024-01-01"), 1'704'067'200'000},
      {json("yesterday"), std::nullopt},
      {json(true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(import_time(c.value), c.ms) << c.value.dump();
}

TEST(Migrate, DeferralEndsOnEveryExit) {
  install_write_path_rebuilders();
  TempMemory m;
  // This import fails, and a deferral left on would keep the text index out of use for the whole
  // handle.
  auto bad = migrate_payload(m.store(), "shared", "Jsonl", "", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(m.store().text_index_deferred());
  auto ok = migrate_payload(m.store(), "shared", "jsonl", R"({"content":"hello world"})", std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE(m.store().text_index_deferred());
  // The rebuild gave the imported grain its postings.
  EXPECT_GT(m.count("fts_post"), 0);
}

// A memory of `n` events written with their postings.
void fill_events(TempMemory& m, int n) {
  // Each event gets its own number and time, so no two lines are the same and n lines give n
  // grains.
  std::string lines;
  for (int i = 0; i < n; ++i)
    lines += R"({"content":"older note )" + std::to_string(i) + R"( about tea","created_at":)" +
             std::to_string(1'700'000'000'000 + i) + "}\n";
  auto filled = migrate_payload(m.store(), "shared", "jsonl", lines, std::nullopt);
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
}

TEST(Migrate, ClosingIndexCoversOnlyWhatTheImportWrote) {
  install_write_path_rebuilders();
  // The statements a one-line import runs do not grow with the memory.
  std::vector<std::uint64_t> statements;
  for (int size : {20, 400}) {
    TempMemory m;
    fill_events(m, size);
    const auto docs = m.count("fts_doc");
    ASSERT_EQ(docs, size);
    // Reset after the filling and counting, so that only the one-line import is measured.
    m.plan().statements = 0;
    auto one = migrate_payload(m.store(), "shared", "jsonl", R"({"content":"kettle descaling","created_at":5})",
                               std::nullopt);
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    statements.push_back(m.plan().statements);
    EXPECT_EQ(m.count("fts_doc"), docs + 1);
    // The counter in memory has to move together with the table.
    EXPECT_EQ(m.store().counters().doc_count, docs + 1);
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_post p JOIN fts_vocab v ON v.id = p.term WHERE v.term = 'kettle'"),
              1);
  }
  // Equal counts for 20 and 400 events show that the closing step does not go over the older rows
  // again.
  EXPECT_EQ(statements[0], statements[1]);
}

TEST(Migrate, AFailedClosingIndexSaysWhatWasKept) {
  install_write_path_rebuilders();
  TempMemory m;
  fill_events(m, 3);
  // The import's own chunk commits; the index's does not.
  m.plan().arm_commit(2);
  auto failed = migrate_payload(m.store(), "shared", "jsonl",
                                R"({"content":"kettle descaling","created_at":5})"
                                "\n"
                                R"({"content":"kettle repair","created_at":6})",
                                std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "STO-E001");
  EXPECT_NE(failed.error().payload().find("injected fault: commit \u2014 the import stored its grains (added 2, "
                                          "superseded 0, forgotten 0), but the text index covers only 0 of them"),
            std::string::npos)
      << failed.error().to_string();
  // Three events from the filling plus the two imported ones, whose chunk had already committed.
  EXPECT_EQ(m.count("grains"), 5);
  // Nothing that needs the whole index runs until it is rebuilt.
  EXPECT_TRUE(m.store().text_index_deferred());
  m.plan().disarm();
  ASSERT_TRUE(m.store().rebuild_text_index().has_value());
  // The explicit rebuild covers all five, including the two without postings.
  EXPECT_EQ(m.count("fts_doc"), 5);
}

// A retry may not conclude from "nothing added" that there is nothing to index.
TEST(Migrate, ARetryAfterAFailedClosingIndexIndexesWhatTheFailedOneStored) {
  install_write_path_rebuilders();
  TempMemory m;
  fill_events(m, 3);
  const std::string lines = R"({"content":"kettle descaling","created_at":5})"
                            "\n"
                            R"({"content":"kettle repair","created_at":6})";
  m.plan().arm_commit(2);
  ASSERT_FALSE(migrate_payload(m.store(), "shared", "jsonl", lines, std::nullopt).has_value());
  m.plan().disarm();
  // The retry stores nothing new (both grains are there), yet its index
  // covers the rows the failed import left without postings.
  auto retried = migrate_payload(m.store(), "shared", "jsonl", lines, std::nullopt);
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ(retried->added, 0);
  EXPECT_EQ(m.count("grains"), 5);
  EXPECT_EQ(m.count("fts_doc"), 5);
  EXPECT_FALSE(m.store().text_index_deferred());
}

}  // namespace
}  // namespace kelno::store
