#include "store/log_folder.hpp"

#include <sqlite3.h>

#include <utility>

#include "store/same_file_connection.hpp"

namespace kelno::store {

LogFolder::LogFolder(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs)
    : path_(std::move(path)), dev_(dev), ino_(ino), vfs_(vfs) {}

std::unique_ptr<LogFolder> LogFolder::start(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs,
                                            const StartThread& start) {
  std::unique_ptr<LogFolder> folder(new LogFolder(std::move(path), dev, ino, vfs));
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
  cv_.wait(lock, [&] { return (!asked_ && !folding_) || failed_ || stop_; });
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

void LogFolder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return asked_ || stop_; });
    if (stop_) return;
    asked_ = false;
    folding_ = true;
    lock.unlock();
    const bool folded = fold();
    lock.lock();
    folding_ = false;
    if (folded) {
      ++folds_;
    } else {
      failed_ = true;
    }
    cv_.notify_all();
    if (failed_) return;
  }
}

// One passive fold on the folder's own connection, opened at the first.
bool LogFolder::fold() {
  if (db_ == nullptr) {
    if (!open_same_file(path_, dev_, ino_, SQLITE_OPEN_READWRITE, vfs_, &db_)) return false;
    // The writer's own durability: the file is synced before the log's
    // frames are let go.
    if (sqlite3_exec(db_, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  }
  // A busy fold (a reader's snapshot, the writer's own fold) is no failure:
  // what is left is folded by the next one.
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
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
