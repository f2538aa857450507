#pragma once
// A file-system layer for the engine that ends its process with SIGKILL at
// one chosen call, as a crash does: the n-th write, sync or truncate of the
// memory's file or of its write-ahead log, made by the log folder's thread
// or by the writer's. Or, instead of dying there, it parks the thread that
// made the call for good, so that the writer goes on committing beside a
// fold caught at that step and ends the process itself later. No timing
// decides where a crash lands.
//
// Nothing is simulated: the calls before the chosen one reached the file
// system, the chosen one and everything after never do. What a killed
// process leaves is what the next process finds.
//
// Meant for a forked child that is to die: `install` makes the layer the
// engine's default file system in that process, over the one that was, so
// the memory's writer and its folder (which the module starts only over the
// platform's own file system) open their files through it.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "store/forward_file_methods.hpp"

namespace kelno::store::testing {

enum class KillFile : std::uint8_t { Memory, Log };
enum class KillCall : std::uint8_t { Write, Sync, Truncate };
// The folder: any thread but the one that armed the layer (the writer's).
enum class KillThread : std::uint8_t { Folder, Writer };

struct KillPoint {
  KillFile file = KillFile::Memory;
  KillCall call = KillCall::Write;
  KillThread thread = KillThread::Folder;
  // The n-th call that matches (1-based).
  std::uint64_t nth = 1;
  // A write at this offset only.
  std::optional<sqlite3_int64> at;
  // Park the calling thread there rather than die.
  bool hold = false;
};

// Ends the process as a crash does; nothing after it runs.
[[noreturn]] inline void die_now() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

class KillVfs {
 public:
  static KillVfs& install() {
    static KillVfs layer;
    return layer;
  }

  // From now on the `point` call kills or holds; the calling thread is the
  // writer's.
  void arm(const KillPoint& point) {
    const std::lock_guard lock(mutex_);
    point_ = point;
    left_ = point.nth;
    writer_ = std::this_thread::get_id();
  }
  void disarm() {
    const std::lock_guard lock(mutex_);
    point_.reset();
  }
  // Whether the held call has been reached.
  bool held() {
    const std::lock_guard lock(mutex_);
    return held_;
  }
  // Writes of `file` so far, by any thread.
  std::uint64_t writes(KillFile file) {
    const std::lock_guard lock(mutex_);
    return writes_[static_cast<std::size_t>(file)];
  }
  // Lets the held call go on.
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::optional<KillFile> kind;
  };

  KillVfs() {
    sqlite3_initialize();
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "kelno-test-kill";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &KillVfs::open;
    forward_file_methods<File>(methods_);
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      sqlite3_file* real = as_file(f)->real;
      const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xWrite = [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
      install().reach(*as_file(f), KillCall::Write, at);
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xWrite(real, data, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      install().reach(*as_file(f), KillCall::Truncate, size);
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xTruncate(real, size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      install().reach(*as_file(f), KillCall::Sync, 0);
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xSync(real, flags);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }

  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<KillVfs*>(vfs->pAppData);
    File* file = as_file(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    file->kind.reset();
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) file->kind = KillFile::Memory;
    if ((flags & SQLITE_OPEN_WAL) != 0) file->kind = KillFile::Log;
    const int rc = self->base_->xOpen(self->base_, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) file->base.pMethods = &self->methods_;
    return rc;
  }

  void reach(const File& file, KillCall call, sqlite3_int64 at) {
    std::unique_lock lock(mutex_);
    if (file.kind && call == KillCall::Write) ++writes_[static_cast<std::size_t>(*file.kind)];
    if (!point_ || file.kind != point_->file || call != point_->call) return;
    const bool writer = std::this_thread::get_id() == writer_;
    if (writer != (point_->thread == KillThread::Writer)) return;
    if (point_->at && *point_->at != at) return;
    if (--left_ != 0) return;
    const bool hold = point_->hold;
    point_.reset();
    if (!hold) die_now();
    held_ = true;
    cv_.wait(lock, [&] { return released_; });
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<KillPoint> point_;
  std::uint64_t left_ = 0;
  std::uint64_t writes_[2] = {0, 0};
  std::thread::id writer_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace kelno::store::testing
