#pragma once
// A file-system layer for the engine that fails chosen I/O calls, so that
// "a failed write leaves nothing partial" is tested at every step a write
// takes, not only at the statements the Db seam sees.
//
// Installed once per process as the engine's default file system, over the
// one that was the default; the sealed-page layer finds the default when it
// opens a file, so sealed files run over it too. Every read, write, sync and
// truncate of an open file and every delete is counted while the layer is
// armed; the N-th counted call fails, and in the persistent mode so does
// every call after it until the layer is disarmed (a disk that stays full,
// a device that stays gone).
//
// Thread-safe: the counters are atomics, so a write that reads on pool
// threads counts those reads too.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "store/forward_file_methods.hpp"

namespace kelno::store::testing {

enum class IoFault : std::uint8_t { IoError, DiskFull };

class IoFaultVfs {
 public:
  // The process's layer, installed on first use.
  static IoFaultVfs& instance() {
    static IoFaultVfs layer;
    return layer;
  }

  // Counts calls from now on and fails the n-th (1-based).
  void arm(std::uint64_t n, IoFault fault, bool persistent) {
    calls_.store(0);
    faults_.store(0);
    fault_ = fault;
    persistent_ = persistent;
    fail_at_.store(n);
  }
  // Stops failing; returns the number of calls counted since arming.
  std::uint64_t disarm() {
    fail_at_.store(0);
    return calls_.load();
  }
  // Counts calls without failing any (to learn how many a verb makes).
  void count_only() { arm(0, IoFault::IoError, false); }
  std::uint64_t calls() const { return calls_.load(); }
  std::uint64_t faults() const { return faults_.load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // lies right after this struct, in the same block
  };

  IoFaultVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    std::memcpy(&vfs_, base_, sizeof vfs_);
    vfs_.iVersion = base_->iVersion < 3 ? base_->iVersion : 3;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.zName = "kelno-io-fault";
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.xOpen = &IoFaultVfs::open;
    vfs_.xDelete = &IoFaultVfs::remove;
    methods_ = sqlite3_io_methods{};
    methods_.iVersion = 3;
    forward_file_methods<File>(methods_);
    methods_.xClose = [](sqlite3_file* f) {
      sqlite3_file* real = as_file(f)->real;
      int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      if (int rc = instance().fail(SQLITE_IOERR_READ)) return rc;
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xRead(real, out, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      if (int rc = instance().fail(SQLITE_IOERR_WRITE)) return rc;
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xWrite(real, in, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      if (int rc = instance().fail(SQLITE_IOERR_TRUNCATE)) return rc;
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xTruncate(real, size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (int rc = instance().fail(SQLITE_IOERR_FSYNC)) return rc;
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xSync(real, flags);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }

  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<IoFaultVfs*>(vfs->pAppData);
    File* file = as_file(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    int rc = self->base_->xOpen(self->base_, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) file->base.pMethods = &self->methods_;
    return rc;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* self = static_cast<IoFaultVfs*>(vfs->pAppData);
    if (int rc = self->fail(SQLITE_IOERR_DELETE)) return rc;
    return self->base_->xDelete(self->base_, name, sync_dir);
  }

  // 0 to let the call through, else the code it fails with.
  int fail(int io_error) {
    const std::uint64_t at = fail_at_.load();
    const std::uint64_t n = calls_.fetch_add(1) + 1;
    if (at == 0 || n < at || (n > at && !persistent_)) return 0;
    faults_.fetch_add(1);
    return fault_ == IoFault::DiskFull ? SQLITE_FULL : io_error;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<std::uint64_t> fail_at_{0};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> faults_{0};
  IoFault fault_ = IoFault::IoError;
  bool persistent_ = false;
};

}  // namespace kelno::store::testing
