#include "store/edges/migrate/migrate_payload.hpp"

#include <gtest/gtest.h>

#include "store/write/rebuild_links.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

TEST(MigrateReport, NotesAreCappedWithOneMarker) {
  MigrateReport r;
  for (int i = 0; i < 60; ++i) r.note("n" + std::to_string(i));
  ASSERT_EQ(r.notes.size(), 51u);
  EXPECT_EQ(r.notes[49], "n49");
  EXPECT_EQ(r.notes[50], "\u2026 further notes suppressed");
  EXPECT_EQ(r.notes[50].size(), 28u);
}

TEST(MigrateReport, ImportTimes) {
  using nlohmann::json;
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
  auto bad = migrate_payload(m.store(), "shared", "Jsonl", "", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(m.store().text_index_deferred());
  auto ok = migrate_payload(m.store(), "shared", "jsonl", R"({"content":"hello world"})", std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE(m.store().text_index_deferred());
  // The rebuild gave the imported grain its postings.
  EXPECT_GT(m.count("fts_post"), 0);
}

}  // namespace
}  // namespace kelno::store
