#include "store/log_folder.hpp"

#include <sqlite3.h>

#include <utility>

#include "store/page_vfs.hpp"
#include "store/same_file_connection.hpp"

namespace kelno::store {

LogFolder::LogFolder(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs,
                     std::optional<FolderPageKey> page_key)
    : path_(std::move(path)), dev_(dev), ino_(ino), vfs_(vfs), page_key_(std::move(page_key)) {}

std::unique_ptr<LogFolder> LogFolder::start(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs,
                                            const StartThread& start, std::optional<FolderPageKey> page_key) {
  std::unique_ptr<LogFolder> folder(new LogFolder(std::move(path), dev, ino, vfs, std::move(page_key)));
  LogFolder* self = folder.get();
  folder->thread_ = try_start_thread(start, [self] { self->run(); });
  if (!folder->thread_) return nullptr;
  return folder;
}

LogFolder::~LogFolder() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void LogFolder::request() {
  {
    const std::lock_guard lock(mutex_);
    asked_ = true;
  }
  cv_.notify_all();
}

void LogFolder::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return (!folding_ && (!asked_ || failed_)) || stop_; });
}

void LogFolder::hold() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !folding_ || stop_; });
  held_ = true;
}

void LogFolder::release(bool log_emptied) {
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
    if (log_emptied) {
      whole_owed_ = false;
    } else if (!whole_owed_) {
      whole_owed_ = true;
      next_whole_try_ = std::chrono::steady_clock::now() + kWholeFoldRetry;
    }
  }
  cv_.notify_all();
}

bool LogFolder::whole_fold_owed() const {
  const std::lock_guard lock(mutex_);
  return whole_owed_;
}

bool LogFolder::failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

std::uint64_t LogFolder::folds() const {
  const std::lock_guard lock(mutex_);
  return folds_;
}

bool LogFolder::folding() const {
  const std::lock_guard lock(mutex_);
  return folding_;
}

// Waits, with the lock held, for the next fold to run: one asked for, or
// an owed whole fold whose time has come (`whole`), neither while the
// writer holds the folder. A failed folder leaves the folds at commit to
// the commits, but still tries an owed whole fold now and then: nothing
// else would take the pages it is to cut away out of the files before the
// writer's next erasure or close, and its connection may open by then (a
// limit on open files or on memory, met for a moment). False once the
// folder stops.
bool LogFolder::next_fold(std::unique_lock<std::mutex>& lock, bool& whole) {
  for (;;) {
    if (stop_) return false;
    whole = whole_owed_ && std::chrono::steady_clock::now() >= next_whole_try_;
    if (!held_ && ((asked_ && !failed_) || whole)) return true;
    if (whole_owed_ && !held_) {
      cv_.wait_until(lock, next_whole_try_);
    } else {
      cv_.wait(lock);
    }
  }
}

void LogFolder::run() {
  std::unique_lock lock(mutex_);
  bool whole = false;
  while (next_fold(lock, whole)) {
    // A whole fold folds what a passive one would.
    asked_ = false;
    folding_ = true;
    lock.unlock();
    bool folded = open_connection();
    int rc = SQLITE_OK;
    if (folded) {
      // Neither fold waits for a reader or the writer. A busy passive fold
      // (a reader's snapshot, the writer's own fold) is no failure: what is
      // left is folded by the next one.
      rc = sqlite3_wal_checkpoint_v2(db_, "main", whole ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     nullptr, nullptr);
      folded = rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    }
    lock.lock();
    folding_ = false;
    if (whole) {
      whole_owed_ = !folded || rc != SQLITE_OK;
      next_whole_try_ = std::chrono::steady_clock::now() + kWholeFoldRetry;
    }
    // A connection that opened at last takes the folds at commit back.
    failed_ = !folded;
    if (folded) ++folds_;
    cv_.notify_all();
  }
}

// The folder's own connection, opened at its first fold; one that would not
// open (on the file) is closed, and the next fold tries again.
bool LogFolder::open_connection() {
  if (db_ != nullptr) return true;
  // The page cipher takes the key this thread leaves pending for the next
  // open, and wipes it there.
  if (page_key_) pagevfs::set_pending_key(page_key_->key, page_key_->role, page_key_->bind_log_frames);
  // The writer's own durability: the file is synced before the log's
  // frames are let go.
  const bool opened = open_same_file(path_, dev_, ino_, SQLITE_OPEN_READWRITE, vfs_, &db_) &&
                      sqlite3_exec(db_, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr) == SQLITE_OK;
  pagevfs::clear_pending_key();
  (void)pagevfs::take_last_error();
  if (opened) {
    page_key_.reset();
    return true;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  return false;
}

int ask_log_fold(void* folder, sqlite3* db, const char* schema, int frames) {
  if (frames < LogFolder::kFoldFrames) return SQLITE_OK;
  auto* self = static_cast<LogFolder*>(folder);
  if (self->failed()) {
    // What the engine's own hook does at this point.
    (void)sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
  }
  self->request();
  return SQLITE_OK;
}

}  // namespace kelno::store
