// The write-ahead log folded into the file by a thread of its own rather
// than by the commit that took it past its fold point.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "store/embedded_db.hpp"
#include "store/log_folder.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// 1,200 rows of a page each: one commit of more pages than the fold point.
constexpr const char* kPastFoldPoint =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
    "INSERT INTO t SELECT randomblob(4000) FROM n";

// A writer connection in log mode, the folder's hook installed on it.
struct Writer {
  explicit Writer(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE t(v BLOB)");
  }
  ~Writer() { sqlite3_close(db); }
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  void write_past_fold_point() {
    exec(kPastFoldPoint);
  }
  sqlite3* db = nullptr;
};

// Holds the folder's thread back until `open` is called.
struct Gate {
  StartThread start() {
    return [this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return opened; });
        lock.unlock();
        body();
      });
    };
  }
  void open() {
    {
      const std::lock_guard lock(mutex);
      opened = true;
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
};

std::pair<std::uint64_t, std::uint64_t> dev_ino(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A memory file's writer, whose log its folder folds, with a table t.
void open_folding_writer(const std::string& path, std::unique_ptr<EmbeddedDb>& db, LogFolder*& folder) {
  auto opened = EmbeddedDb::open(path, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  db = std::move(*opened);
  folder = db->log_folder();
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(db->execute("CREATE TABLE t(v BLOB)", {}));
}

// The commit returns with the file as it was; the fold, once its thread
// runs, copies the log into it, once for every commit that asked meanwhile.
TEST(LogFolder, ACommitPastTheFoldPointLeavesTheFoldToItsThread) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  Writer writer(path);
  const auto [dev, ino] = dev_ino(path);
  Gate gate;
  {
    auto folder = LogFolder::start(path, dev, ino, nullptr, gate.start());
    ASSERT_NE(folder, nullptr);
    sqlite3_wal_hook(writer.db, ask_log_fold, folder.get());
    const std::uintmax_t before = size_of(path);
    writer.write_past_fold_point();
    writer.write_past_fold_point();
    EXPECT_EQ(size_of(path), before) << "the commit folded the log itself";
    EXPECT_GT(size_of(path + "-wal"), 2400u * 4096u);

    gate.open();
    folder->wait_idle();
    EXPECT_EQ(folder->folds(), 1u);
    EXPECT_FALSE(folder->failed());
    EXPECT_GT(size_of(path), 2400u * 4096u);
    // A commit short of the fold point asks for nothing.
    writer.exec("INSERT INTO t VALUES (x'00')");
    folder->wait_idle();
    EXPECT_EQ(folder->folds(), 1u);
    sqlite3_wal_hook(writer.db, nullptr, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer.db, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2401);
  sqlite3_finalize(stmt);
}

// A folder whose connection cannot open on the file (its path leads
// elsewhere, or nowhere) fails once, and from then on the commits fold the
// log themselves, as the engine would.
TEST(LogFolder, AFolderThatCannotFoldLeavesTheFoldToTheCommits) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  Writer writer(path);
  const auto [dev, ino] = dev_ino(path);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "a path leading nowhere" : "a path leading to another file");
    const std::string elsewhere = dir.path(moved ? "gone.db" : "other.db");
    if (!moved) {
      Writer other(elsewhere);
    }
    auto folder = LogFolder::start(elsewhere, dev, ino, nullptr);
    ASSERT_NE(folder, nullptr);
    sqlite3_wal_hook(writer.db, ask_log_fold, folder.get());
    writer.write_past_fold_point();
    folder->wait_idle();
    EXPECT_TRUE(folder->failed());
    EXPECT_EQ(folder->folds(), 0u);
    const std::uintmax_t before = size_of(path);
    writer.write_past_fold_point();
    EXPECT_GT(size_of(path), before + 1000u * 4096u) << "the commit left the log unfolded";
    sqlite3_wal_hook(writer.db, nullptr, nullptr);
  }
}

// A memory file's writer folds its log aside, plain or sealed; a reader, the
// telemetry sidecar (which no other process opens) and a file over a test's
// own VFS fold as the engine does.
TEST(LogFolder, OnlyAMemoryWriterInLogModeFoldsAside) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    auto writer = EmbeddedDb::open(path, std::nullopt);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    EXPECT_NE((*writer)->log_folder(), nullptr);
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t(v)", {}));
    auto reader = EmbeddedDb::open(path, std::nullopt, {.read_only = true});
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ((*reader)->log_folder(), nullptr);
    auto sealed = EmbeddedDb::open(dir.path("s.db"), SecretKey(SecretKey::Bytes{7}));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
    ASSERT_NE((*sealed)->log_folder(), nullptr);
    ASSERT_TRUE((*sealed)->execute("CREATE TABLE t(v)", {}));
    ASSERT_TRUE((*sealed)->execute(kPastFoldPoint, {}));
    (*sealed)->log_folder()->wait_idle();
    EXPECT_EQ((*sealed)->log_folder()->folds(), 1u);
    EXPECT_FALSE((*sealed)->log_folder()->failed()) << "the folder's connection did not open the sealed file";
    EXPECT_GT(size_of(dir.path("s.db")), 1200u * 4096u) << "the sealed log was not folded into the file";
    auto telemetry = EmbeddedDb::open(dir.path("t.db"), std::nullopt, {.role = FileRole::Telemetry});
    ASSERT_TRUE(telemetry.has_value()) << telemetry.error().to_string();
    EXPECT_EQ((*telemetry)->log_folder(), nullptr);
  }
  auto plain = EmbeddedDb::open(dir.path("unix.db"), std::nullopt, {.base_vfs = "unix"});
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ((*plain)->log_folder(), nullptr);
}

// Folding the log whole (what an erasure and the close ask for) waits for a
// fold under way, so it finds the log to itself and empties it. The fold
// here is long enough to be caught under way.
TEST(LogFolder, AWholeFoldWaitsForAFoldUnderWayAndEmptiesTheLog) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  std::unique_ptr<EmbeddedDb> db;
  LogFolder* folder = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_folding_writer(path, db, folder));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t folds = folder->folds();
    ASSERT_TRUE(db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
                               "INSERT INTO t SELECT randomblob(4000) FROM n",
                               {}));
    // Until the fold has begun or already ended.
    while (!folder->folding() && folder->folds() == folds) std::this_thread::yield();
    db->drain_log();
    EXPECT_EQ(size_of(path + "-wal"), 0u);
  }
}

// A whole fold that a read in progress held back is owed: once that read
// ends the folder empties the log on its own, with no further write, so the
// pages the whole fold was to cut away (an erasure's) do not stay behind.
TEST(LogFolder, AWholeFoldAReadHeldBackEmptiesTheLogOnceTheReadEnds) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  std::unique_ptr<EmbeddedDb> db;
  LogFolder* folder = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_folding_writer(path, db, folder));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (randomblob(4000))", {}));

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  // Frames past the reader's snapshot: the whole fold cannot cut them.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (randomblob(4000))", {}));
  db->drain_log();
  EXPECT_GT(size_of(path + "-wal"), 0u);
  EXPECT_TRUE(folder->whole_fold_owed());

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // Waits for the folder's next try, however long a loaded machine makes it.
  while (folder->whole_fold_owed()) std::this_thread::sleep_for(LogFolder::kWholeFoldRetry / 4);
  EXPECT_EQ(size_of(path + "-wal"), 0u);
  EXPECT_FALSE(folder->failed());
  sqlite3_close(reader);

  // A whole fold nothing holds back owes nothing.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (randomblob(4000))", {}));
  db->drain_log();
  EXPECT_FALSE(folder->whole_fold_owed());
  EXPECT_EQ(size_of(path + "-wal"), 0u);
}

// The platform's file system, but for opens while `refusing`, which fail as
// they do when the process has no descriptor left.
struct RefusingVfs {
  static RefusingVfs& get() {
    static RefusingVfs vfs;
    return vfs;
  }
  std::atomic<bool> refusing{false};
  sqlite3_vfs vfs{};

 private:
  RefusingVfs() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "kelno-test-refusing";
    vfs.pAppData = base;
    vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
      if (get().refusing) return SQLITE_CANTOPEN;
      auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
      return real->xOpen(real, name, file, flags, out);
    };
    sqlite3_vfs_register(&vfs, 0);
  }
};

// A read that another connection holds open, its snapshot taken.
struct HeldRead {
  explicit HeldRead(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldRead() { sqlite3_close(db); }
  void end() { EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3* db = nullptr;
};

// Until `done` holds, with a bound far past any wait a loaded machine makes
// (a bound, not a timing: the wait ends as soon as it holds).
template <class Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(LogFolder::kWholeFoldRetry / 4);
  }
  return true;
}

// A folder whose connection would not open leaves the folds at commit to
// the commits, but a whole fold that a read held back is still owed, and
// once its connection opens and the read has ended it empties the log.
TEST(LogFolder, AFailedFolderStillEmptiesTheLogOfAWholeFoldAReadHeldBack) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  Writer writer(path);
  const auto [dev, ino] = dev_ino(path);
  auto folder = LogFolder::start(path, dev, ino, RefusingVfs::get().vfs.zName);
  ASSERT_NE(folder, nullptr);
  sqlite3_wal_hook(writer.db, ask_log_fold, folder.get());
  RefusingVfs::get().refusing = true;
  writer.write_past_fold_point();
  folder->wait_idle();
  ASSERT_TRUE(folder->failed());

  HeldRead read(path);
  writer.exec("INSERT INTO t VALUES (randomblob(4000))");
  // The writer's whole fold, as drain_log runs it, held back by the read.
  folder->hold();
  EXPECT_NE(sqlite3_wal_checkpoint_v2(writer.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
  folder->release(false);
  EXPECT_TRUE(folder->whole_fold_owed());
  EXPECT_GT(size_of(path + "-wal"), 0u);

  RefusingVfs::get().refusing = false;
  read.end();
  EXPECT_TRUE(eventually([&] { return !folder->whole_fold_owed(); }));
  EXPECT_EQ(size_of(path + "-wal"), 0u);
  EXPECT_FALSE(folder->failed()) << "the connection that opened takes the folds at commit back";
  sqlite3_wal_hook(writer.db, nullptr, nullptr);
}

// A writer whose folder's thread would not start at the open folds at its
// commits; a whole fold that a read holds back starts it, and it empties
// the log once the read has ended, with no further call.
TEST(LogFolder, AWholeFoldAReadHeldBackStartsTheFolderThatCouldNotStart) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  std::atomic<bool> no_threads{true};
  const StartThread start = [&](std::function<void()> body) {
    if (no_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  auto opened = EmbeddedDb::open(path, std::nullopt, {.start_thread = start});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EmbeddedDb& db = **opened;
  EXPECT_EQ(db.log_folder(), nullptr);
  ASSERT_TRUE(db.execute("CREATE TABLE t(v BLOB)", {}));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (randomblob(4000))", {}));
  // A whole fold nothing holds back needs no folder.
  db.drain_log();
  EXPECT_EQ(db.log_folder(), nullptr);
  EXPECT_EQ(size_of(path + "-wal"), 0u);

  HeldRead read(path);
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (randomblob(4000))", {}));
  db.drain_log();
  EXPECT_EQ(db.log_folder(), nullptr) << "a thread started where none may";
  no_threads = false;
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (randomblob(4000))", {}));
  db.drain_log();
  ASSERT_NE(db.log_folder(), nullptr);
  EXPECT_TRUE(db.log_folder()->whole_fold_owed());
  EXPECT_GT(size_of(path + "-wal"), 0u);

  read.end();
  EXPECT_TRUE(eventually([&] { return !db.log_folder()->whole_fold_owed(); }));
  EXPECT_EQ(size_of(path + "-wal"), 0u);
}

}  // namespace
}  // namespace kelno::store
