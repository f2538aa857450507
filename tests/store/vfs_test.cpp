// The page cipher, end to end through the engine: what lands on disk, what
// a wrong key or an altered byte gives, and that journal rollback still works.
#include <gtest/gtest.h>

#include "store/embedded_db.hpp"
#include "store/page_vfs.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

SecretKey key_of(std::uint8_t fill) {
  SecretKey::Bytes b;
  b.fill(fill);
  return SecretKey(b);
}

void fill_table(Db& db, int rows) {
  ASSERT_TRUE(db.execute("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT)", {}));
  ASSERT_TRUE(db.begin());
  for (int i = 0; i < rows; ++i)
    ASSERT_TRUE(db.execute_hot("INSERT INTO t(body) VALUES (?1)", {pt("secret-marker-" + std::to_string(i))}));
  ASSERT_TRUE(db.commit());
}

std::int64_t count(Db& db) {
  auto rows = db.query("SELECT COUNT(*) FROM t", {});
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
  return rows ? *(*rows)[0].integer(0) : -1;
}

TEST(VfsPageCipher, SealedFileReopensAndHoldsNoPlaintext) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto db = EmbeddedDb::open(path, key_of(7));
    ASSERT_TRUE(db) << db.error().to_string();
    fill_table(**db, 500);
  }
  const std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 4096u);
  EXPECT_EQ(bytes.size() % pagevfs::kPageSize, 0u);
  EXPECT_EQ(bytes.find("secret-marker"), std::string::npos);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << "the header page is sealed too";

  auto db = EmbeddedDb::open(path, key_of(7));
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(count(**db), 500);
}

TEST(VfsPageCipher, WrongKeyOrNoKeyFailsClearlyAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto db = EmbeddedDb::open(path, key_of(1));
    ASSERT_TRUE(db);
    fill_table(**db, 10);
  }
  const std::string before = read_file(path);
  auto wrong = EmbeddedDb::open(path, key_of(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "STO-E001");
  EXPECT_NE(wrong.error().payload().find("failed authentication"), std::string::npos) << wrong.error().to_string();
  auto plain = EmbeddedDb::open(path, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

TEST(VfsPageCipher, FlippedByteAnywhereInAPageIsDetected) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto db = EmbeddedDb::open(path, key_of(3));
    ASSERT_TRUE(db);
    fill_table(**db, 400);
  }
  const std::string original = read_file(path);
  const std::size_t pages = original.size() / pagevfs::kPageSize;
  ASSERT_GE(pages, 3u);
  // Body, nonce and tag bytes of page 1 and of a later page.
  for (std::size_t offset : {std::size_t{0}, std::size_t{50}, std::size_t{4096 - 20}, std::size_t{4096 - 1},
                             2 * std::size_t{4096} + 100, (pages - 1) * 4096 + 4090}) {
    std::string altered = original;
    altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
    write_file(path, altered);
    auto db = EmbeddedDb::open(path, key_of(3));
    bool detected = !db;
    if (db) {
      auto rows = (*db)->query("SELECT body FROM t", {});
      detected = !rows && rows.error().payload().find("failed authentication") != std::string::npos;
    }
    EXPECT_TRUE(detected) << "offset " << offset;
  }
  write_file(path, original);
  auto db = EmbeddedDb::open(path, key_of(3));
  ASSERT_TRUE(db);
  EXPECT_EQ(count(**db), 400);
}

// A file cut inside its last page: the engine reads that page short, and
// the part that is there must be refused by name, never opened as a page
// that lies past the end.
TEST(VfsPageCipher, APageCutShortIsRefusedAsTruncated) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto db = EmbeddedDb::open(path, key_of(9));
    ASSERT_TRUE(db);
    fill_table(**db, 400);
  }
  const std::string original = read_file(path);
  const std::size_t last = original.size() / pagevfs::kPageSize - 1;
  ASSERT_GE(last, 2u);
  write_file(path, original.substr(0, original.size() - 1000));
  auto db = EmbeddedDb::open(path, key_of(9));
  std::string error = db ? "" : db.error().to_string();
  if (db) {
    auto rows = (*db)->query("SELECT body FROM t", {});
    ASSERT_FALSE(rows);
    error = rows.error().to_string();
  }
  EXPECT_NE(error.find("a page at offset " + std::to_string(last * pagevfs::kPageSize) + " is truncated"),
            std::string::npos)
      << error;
}

TEST(VfsPageCipher, PagesCannotMoveBetweenPositionsOrFiles) {
  TempDir dir;
  const std::string memory = dir.path("m.db");
  const std::string sidecar = dir.path("m.db.telemetry.db");
  for (auto [path, role] : {std::pair{memory, FileRole::Memory}, std::pair{sidecar, FileRole::Telemetry}}) {
    auto db = EmbeddedDb::open(path, key_of(4), {.role = role});
    ASSERT_TRUE(db);
    fill_table(**db, 300);
  }
  // Page 2 of the memory file written over its page 3.
  std::string moved = read_file(memory);
  moved.replace(2 * 4096, 4096, moved.substr(4096, 4096));
  const std::string original = read_file(memory);
  write_file(memory, moved);
  {
    auto db = EmbeddedDb::open(memory, key_of(4));
    EXPECT_TRUE(!db || !(*db)->query("SELECT body FROM t", {}));
  }
  // Page 1 of the sidecar (same key, same page number) in the memory file.
  std::string swapped = original;
  swapped.replace(0, 4096, read_file(sidecar).substr(0, 4096));
  write_file(memory, swapped);
  EXPECT_FALSE(EmbeddedDb::open(memory, key_of(4)));
}

TEST(VfsPageCipher, RollbackAndHotJournalRecoveryUseSealedJournalPages) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto db = EmbeddedDb::open(path, key_of(5));
  ASSERT_TRUE(db);
  // Files written before the write-ahead log keep a rollback journal until
  // their next writing open.
  ASSERT_TRUE((*db)->query("PRAGMA journal_mode=DELETE", {}));
  fill_table(**db, 300);
  // A rollback replays page images from the journal.
  ASSERT_TRUE((*db)->begin());
  ASSERT_TRUE((*db)->execute("UPDATE t SET body = 'changed'", {}));
  ASSERT_TRUE((*db)->execute("DELETE FROM t WHERE id > 10", {}));
  // A small cache forces changed pages out to the file mid-transaction, so
  // the journal is the only copy of the old pages.
  ASSERT_TRUE((*db)->rollback());
  EXPECT_EQ(count(**db), 300);
  auto rows = (*db)->query("SELECT COUNT(*) FROM t WHERE body = 'changed'", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].integer(0), 0);

  // A crash mid-transaction: copy the file and its live journal away, then
  // open the copy, which must roll the hot journal back.
  ASSERT_TRUE((*db)->execute("PRAGMA cache_size=2", {}));
  ASSERT_TRUE((*db)->begin());
  ASSERT_TRUE((*db)->execute("UPDATE t SET body = 'torn write'", {}));
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
  const std::string journal = read_file(path + "-journal");
  EXPECT_EQ(journal.find("secret-marker"), std::string::npos) << "journal page images are sealed";
  const std::string copy = dir.path("crash.db");
  std::filesystem::copy_file(path, copy);
  write_file(copy + "-journal", journal);
  ASSERT_TRUE((*db)->rollback());

  auto recovered = EmbeddedDb::open(copy, key_of(5));
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  EXPECT_EQ(count(**recovered), 300);
  auto torn = (*recovered)->query("SELECT COUNT(*) FROM t WHERE body = 'torn write'", {});
  ASSERT_TRUE(torn);
  EXPECT_EQ((*torn)[0].integer(0), 0);
}

// The log: what a writer killed before any checkpoint leaves is the file
// and its log; the log holds sealed frames only, and a new open recovers the
// commits from it through the cipher, refusing a frame altered on disk.
TEST(VfsPageCipher, TheLogHoldsSealedFramesThatRecoveryReadsThroughTheCipher) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  auto db = EmbeddedDb::open(path, key_of(6));
  ASSERT_TRUE(db) << db.error().to_string();
  auto mode = (*db)->query("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode && !mode->empty());
  EXPECT_EQ(mode->front().text(0), "wal");
  ASSERT_TRUE((*db)->query("PRAGMA wal_autocheckpoint=0", {}));
  fill_table(**db, 300);
  const std::string log = read_file(path + "-wal");
  constexpr std::size_t kFrame = 24 + pagevfs::kPageSize;
  ASSERT_GT(log.size(), 32 + 2 * kFrame);
  EXPECT_EQ((log.size() - 32) % kFrame, 0u);
  EXPECT_EQ(log.find("secret-marker"), std::string::npos) << "log frames are sealed";

  const std::string copy = dir.path("killed.db");
  std::filesystem::copy_file(path, copy);
  write_file(copy + "-wal", log);
  {
    auto recovered = EmbeddedDb::open(copy, key_of(6));
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(count(**recovered), 300);
  }
  EXPECT_FALSE(EmbeddedDb::open(copy, key_of(7))) << "another key opens neither the file nor its log";

  // One byte of the last frame's page changed. Recovery reads whole frames
  // to find where the log ends, and a frame that fails authentication ends
  // it, as a torn one does; the commit it closes is still in the log, so the
  // open is refused rather than drop it unsaid, and the log stays as it was.
  // A copy cut where the refusal says opens without that commit.
  std::string altered = log;
  altered[log.size() - pagevfs::kPageSize + 100] ^= 0x01;
  const std::string tampered = dir.path("tampered.db");
  std::filesystem::copy_file(path, tampered);
  write_file(tampered + "-wal", altered);
  std::uintmax_t cut = 0;
  {
    auto opened = EmbeddedDb::open(tampered, key_of(6));
    ASSERT_FALSE(opened) << "a commit the log holds is dropped unsaid";
    const std::string text = opened.error().to_string();
    EXPECT_NE(text.find("\"" + tampered + "-wal\""), std::string::npos) << text;
    const std::string said = "cut a copy of the log to ";
    const auto at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    cut = std::stoull(text.substr(at + said.size()));
  }
  EXPECT_EQ(read_file(tampered + "-wal"), altered);
  std::filesystem::resize_file(tampered + "-wal", cut);
  {
    auto opened = EmbeddedDb::open(tampered, key_of(6));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(count(**opened), 0) << "the altered commit is dropped whole";
  }
  // A page the log's index already leads to (the writer is still open, so
  // a new reader recovers nothing) is read alone, and refused.
  std::string every = log;
  for (std::size_t at = 32 + 24 + 100; at < every.size(); at += kFrame) every[at] ^= 0x01;
  write_file(path + "-wal", every);
  auto reader = EmbeddedDb::open(path, key_of(6), {.read_only = true});
  bool detected = !reader;
  if (reader) {
    auto rows = (*reader)->query("SELECT body FROM t", {});
    detected = !rows && rows.error().payload().find("failed authentication") != std::string::npos;
  }
  EXPECT_TRUE(detected);
}

// A file from before the log, sealed in rollback mode, converts on its next
// writing open and reads the same.
TEST(VfsPageCipher, ARollbackModeFileConvertsToTheLogOnItsNextWritingOpen) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto db = EmbeddedDb::open(path, key_of(8));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->query("PRAGMA journal_mode=DELETE", {}));
    fill_table(**db, 200);
  }
  {
    auto reader = EmbeddedDb::open(path, key_of(8), {.read_only = true});
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(count(**reader), 200);
    auto mode = (*reader)->query("PRAGMA journal_mode", {});
    ASSERT_TRUE(mode && !mode->empty());
    EXPECT_EQ(mode->front().text(0), "delete") << "a reader converts nothing";
  }
  auto db = EmbeddedDb::open(path, key_of(8));
  ASSERT_TRUE(db) << db.error().to_string();
  auto mode = (*db)->query("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode && !mode->empty());
  EXPECT_EQ(mode->front().text(0), "wal");
  EXPECT_EQ(count(**db), 200);
  fill_table(**db, 10);
  EXPECT_EQ(count(**db), 210);
}

}  // namespace
}  // namespace kelno::store
