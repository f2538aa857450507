#pragma once
// A file-system layer for the engine that can "crash": at a chosen I/O call
// everything written to a file since that file was last synced is thrown
// away (or, in the torn variant, every such write lands but the last, which
// lands only up to a 512-byte boundary inside it), as a power loss leaves a
// disk. A test then abandons the handle, calls `settle`, and reopens the
// memory from what the files hold.
//
// Installed once per process as the engine's default file system, over the
// one that was the default, so it lies where the real writes go: the
// sealed-page layer and the file-kind guard open their files through it.
//
// How it works: while it is tracking, every write and truncate of a named
// file keeps an undo record (the bytes and size the call replaced) until the
// file is synced, which makes the records durable history and drops them.
// The crash itself happens at the N-th counted call (writes, truncates,
// syncs and deletes; reads change nothing that could be lost): that call and
// every later one fails without reaching the file, so the abandoned handle,
// its close included, cannot fold, flush or delete anything more. `settle`
// then applies the undo records to the files, newest first. A sync
// reaches no disk: what a crash keeps is the layer's to say, and the
// disk's own sync would only cost time (nothing here survives a real power
// loss, nor needs to).
//
// Blob files and the key file are modelled too (it stands in front of them
// as their calls, blob_fs): their writes as the engine's files' are, and the entries
// of their folders as well: a folder made, a file created, renamed or
// removed lives in its folder until that folder is synced. At the crash,
// Drop throws every unsynced entry change away (newest first: a folder
// never synced goes with all it holds, a rename goes back, a removed file
// comes back), Tear keeps them all.
//
// A crash ends every thread of the crashed process, not only the one that
// made the crashing call: a worker thread of the verb (a run's tool pool, a
// broker storing an artifact) whose call is the N-th crashes the verb as
// any call does, and a file or blob descriptor opened before a crash stays
// dead after `settle`, so a thread the verb left running cannot write into
// the files the test reopens.
//
// Left out on purpose: the engine's own directory entries (a delete or a
// create counts as durable at once; the engine syncs its directory at
// commit) and the log's shared-memory index (memory, rebuilt from the log
// by the first handle to open the file after the crash).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/blob/blob_fs.hpp"
#include "store/forward_file_methods.hpp"

namespace kelno::store::testing {

enum class CrashKind : std::uint8_t {
  // Every write since the file's last sync is lost.
  Drop,
  // Every write since the last sync landed but the last, which landed up to
  // a 512-byte boundary inside it (nothing of a write of 512 bytes or less).
  Tear,
};

class CrashVfs {
 public:
  // The process's layer, installed on first use.
  static CrashVfs& instance() {
    static CrashVfs layer;
    return layer;
  }

  // Tracks and counts calls from now on without crashing (to learn how many
  // a verb makes).
  void count_only() { arm(0); }
  // Tracks and counts calls from now on; the n-th (1-based) is the crash.
  void arm(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    files_.clear();
    entries_.clear();
    calls_.store(0);
    crash_at_.store(n);
    dead_.store(false);
    crashed_elsewhere_.store(false);
    elsewhere_calls_.clear();
    armed_by_.store(std::this_thread::get_id());
    tracking_.store(true);
  }
  // The crash, now, between two calls.
  void crash_now() {
    crash_at_.store(0);
    dead_.store(true);
  }
  bool crashed() const { return dead_.load(); }
  // The crashing call was made on another thread than the one that armed
  // the crash (a worker of the verb).
  bool crashed_elsewhere() const { return crashed_elsewhere_.load(); }
  // The counted calls made on another thread than the arming one since the
  // layer was armed (1-based, as `arm` counts them).
  std::vector<std::uint64_t> elsewhere_calls() {
    std::lock_guard lock(mutex_);
    return elsewhere_calls_;
  }
  // A fault planted on purpose, to show the crash test sees it: a blob
  // file's or folder's sync whose path `skip` accepts answers success and
  // does nothing. Empty: every sync runs.
  void skip_blob_syncs(std::function<bool(const std::string& path)> skip) { skip_sync_ = std::move(skip); }

  std::uint64_t calls() const { return calls_.load(); }

  // Once the crashed handle is gone: puts every file back as the crash left
  // it, stops tracking and lets calls through again. Returns the number of
  // undo records applied. Without a crash it only stops tracking.
  std::size_t settle(CrashKind kind) {
    std::lock_guard lock(mutex_);
    std::size_t applied = 0;
    if (dead_.load()) {
      for (auto& [path, log] : files_) applied += undo(path, log, kind);
      // What the crashed process had open is gone with it.
      epoch_.fetch_add(1);
    }
    applied += settle_entries(dead_.load() && kind == CrashKind::Drop);
    files_.clear();
    tracking_.store(false);
    crash_at_.store(0);
    dead_.store(false);
    return applied;
  }

 private:
  struct Undo {
    bool truncate = false;
    sqlite3_int64 offset = 0;      // a write's offset
    sqlite3_int64 length = 0;      // a write's length
    sqlite3_int64 old_size = 0;    // the file's size before the call
    std::vector<char> old_bytes;   // what the call overwrote or cut off
  };
  struct FileLog {
    std::vector<Undo> unsynced;
  };
  // One change to a blob folder's entries not yet synced into it.
  struct Entry {
    enum Kind : std::uint8_t { MadeDir, Created, Renamed, Removed } kind;
    std::string folder;  // the folder whose entries changed
    std::string path;    // the entry (a rename's new name)
    std::string other;   // a rename's old name; a removed file's keeping place
  };

  // The blob calls, counted and crashed with the engine's file calls.
  class Blobs final : public BlobFs {
   public:
    explicit Blobs(CrashVfs& owner) : owner_(owner) {}
    int make_dir(const std::string& path, mode_t mode) override {
      if (!owner_.pass()) return failed();
      const int rc = ::mkdir(path.c_str(), mode);
      if (rc == 0) owner_.entry({Entry::MadeDir, folder_of(path), path, {}});
      return rc;
    }
    int create_new(const std::string& path) override {
      if (!owner_.pass()) return failed();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        owner_.entry({Entry::Created, folder_of(path), path, {}});
        owner_.open_fd(fd, path, false);
      }
      return fd;
    }
    int open_dir(const std::string& path) override {
      if (owner_.dead_.load()) return failed();
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) owner_.open_fd(fd, path, true);
      return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
      if (owner_.stale_fd(fd) || !owner_.pass()) return failed();
      const auto [path, folder] = owner_.fd_path(fd);
      if (!path.empty() && owner_.tracking_.load()) {
        Undo u;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        u.old_size = st.st_size;
        u.offset = ::lseek(fd, 0, SEEK_CUR);
        u.length = static_cast<sqlite3_int64>(size);
        const sqlite3_int64 kept = std::min<sqlite3_int64>(u.offset + u.length, u.old_size) - u.offset;
        if (kept > 0) {
          u.old_bytes.resize(static_cast<std::size_t>(kept));
          if (::pread(fd, u.old_bytes.data(), u.old_bytes.size(), u.offset) != kept) return -1;
        }
        owner_.record(path, std::move(u));
      }
      return ::write(fd, data, size);
    }
    int sync(int fd) override {
      if (owner_.stale_fd(fd) || !owner_.pass()) return failed();
      const auto [path, folder] = owner_.fd_path(fd);
      if (owner_.skip_sync_ && owner_.skip_sync_(path)) return 0;
      if (!path.empty()) {
        if (folder) owner_.folder_synced(path);
        else owner_.synced(path);
      }
      return 0;
    }
    int close(int fd) override {
      owner_.close_fd(fd);
      return ::close(fd);
    }
    int rename(const std::string& from, const std::string& to) override {
      if (!owner_.pass()) return failed();
      const int rc = std::rename(from.c_str(), to.c_str());
      if (rc == 0) owner_.renamed(from, to);
      return rc;
    }
    int rename_new(const std::string& from, const std::string& to) override {
      if (!owner_.pass()) return failed();
      const int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      if (rc == 0) owner_.renamed(from, to);
      return rc;
    }
    int remove_file(const std::string& path) override {
      if (!owner_.pass()) return failed();
      if (!owner_.tracking_.load()) return ::unlink(path.c_str());
      // Kept aside, not removed, until its folder is synced or the crash
      // settles whether it comes back.
      const std::string aside = path + ".tmp-kept-by-the-crash-layer";
      if (std::rename(path.c_str(), aside.c_str()) != 0) return -1;
      owner_.entry({Entry::Removed, folder_of(path), path, aside});
      return 0;
    }

   private:
    static int failed() {
      errno = EIO;
      return -1;
    }
    CrashVfs& owner_;
  };

  static std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }

  void entry(Entry e) {
    std::lock_guard lock(mutex_);
    if (!tracking_.load()) {
      if (e.kind == Entry::Removed) ::unlink(e.other.c_str());
      return;
    }
    entries_.push_back(std::move(e));
  }
  void open_fd(int fd, const std::string& path, bool folder) {
    std::lock_guard lock(mutex_);
    fds_[fd] = {path, folder, epoch_.load()};
  }
  std::pair<std::string, bool> fd_path(int fd) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::pair<std::string, bool>{} : std::pair{it->second.path, it->second.folder};
  }
  // Opened before the last crash.
  bool stale_fd(int fd) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(fd);
    return it != fds_.end() && it->second.epoch != epoch_.load();
  }
  void close_fd(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
  }
  void renamed(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // The unsynced writes follow the file to its new name.
    if (auto it = files_.find(from); it != files_.end()) {
      files_[to] = std::move(it->second);
      files_.erase(from);
    }
    if (tracking_.load()) entries_.push_back({Entry::Renamed, folder_of(to), to, from});
  }
  void folder_synced(const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
      if (e.folder != folder) return false;
      if (e.kind == Entry::Removed) ::unlink(e.other.c_str());
      return true;
    });
  }

  // The unsynced entry changes: undone, newest first, when `lose`; else
  // kept. Returns the number undone.
  std::size_t settle_entries(bool lose) {
    std::size_t applied = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      std::error_code ec;
      switch (it->kind) {
        case Entry::MadeDir:
          if (lose) std::filesystem::remove_all(it->path, ec);
          break;
        case Entry::Created:
          if (lose) ::unlink(it->path.c_str());
          break;
        case Entry::Renamed:
          if (lose) (void)std::rename(it->path.c_str(), it->other.c_str());
          break;
        case Entry::Removed:
          if (lose) (void)std::rename(it->other.c_str(), it->path.c_str());
          else ::unlink(it->other.c_str());
          break;
      }
      applied += lose ? 1 : 0;
    }
    entries_.clear();
    return applied;
  }

  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // lies right after this struct, in the same block
    std::string* path;   // null for a file without a name (a temporary one)
    std::uint64_t epoch;  // the crashes settled before it was opened
  };
  static bool stale(sqlite3_file* f) { return as_file(f)->epoch != instance().epoch_.load(); }

  CrashVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    std::memcpy(&vfs_, base_, sizeof vfs_);
    vfs_.iVersion = base_->iVersion < 3 ? base_->iVersion : 3;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.zName = "kelno-crash";
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.xOpen = &CrashVfs::open;
    vfs_.xDelete = &CrashVfs::remove;
    methods_ = sqlite3_io_methods{};
    methods_.iVersion = 3;
    forward_file_methods<File>(methods_);
    methods_.xClose = [](sqlite3_file* f) {
      File* file = as_file(f);
      delete file->path;
      file->path = nullptr;
      sqlite3_file* real = file->real;
      return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    };
    methods_.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      if (instance().dead_.load() || stale(f)) return SQLITE_IOERR_READ;
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xRead(real, out, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      CrashVfs& self = instance();
      if (stale(f) || !self.pass()) return SQLITE_IOERR_WRITE;
      File* file = as_file(f);
      sqlite3_file* real = file->real;
      if (file->path != nullptr && self.tracking_.load()) {
        Undo u;
        u.offset = at;
        u.length = n;
        if (real->pMethods->xFileSize(real, &u.old_size) != SQLITE_OK) return SQLITE_IOERR_WRITE;
        const sqlite3_int64 kept = std::min<sqlite3_int64>(at + n, u.old_size) - at;
        if (kept > 0) {
          u.old_bytes.resize(static_cast<std::size_t>(kept));
          if (real->pMethods->xRead(real, u.old_bytes.data(), static_cast<int>(kept), at) != SQLITE_OK)
            return SQLITE_IOERR_WRITE;
        }
        self.record(*file->path, std::move(u));
      }
      return real->pMethods->xWrite(real, in, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      CrashVfs& self = instance();
      if (stale(f) || !self.pass()) return SQLITE_IOERR_TRUNCATE;
      File* file = as_file(f);
      sqlite3_file* real = file->real;
      if (file->path != nullptr && self.tracking_.load()) {
        Undo u;
        u.truncate = true;
        if (real->pMethods->xFileSize(real, &u.old_size) != SQLITE_OK) return SQLITE_IOERR_TRUNCATE;
        if (u.old_size > size) {
          u.old_bytes.resize(static_cast<std::size_t>(u.old_size - size));
          if (real->pMethods->xRead(real, u.old_bytes.data(), static_cast<int>(u.old_bytes.size()), size) !=
              SQLITE_OK)
            return SQLITE_IOERR_TRUNCATE;
        }
        u.offset = size;
        self.record(*file->path, std::move(u));
      }
      return real->pMethods->xTruncate(real, size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      CrashVfs& self = instance();
      if (stale(f) || !self.pass()) return SQLITE_IOERR_FSYNC;
      File* file = as_file(f);
      (void)flags;
      // What a crash keeps is this layer's to say, not the disk's: the
      // disk's own sync would only cost time.
      if (file->path != nullptr && self.tracking_.load()) self.synced(*file->path);
      return SQLITE_OK;
    };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
      sqlite3_file* real = as_file(f)->real;
      // A crashed handle leaves its index file where it is, also when a
      // thread it left running closes it after the crash settled.
      return real->pMethods->xShmUnmap(real, instance().dead_.load() || stale(f) ? 0 : remove);
    };
    // Reads through a mapping (plain files) see what ordinary reads see;
    // writes never go through it.
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      if (instance().dead_.load()) {
        *out = nullptr;
        return SQLITE_OK;
      }
      sqlite3_file* real = as_file(f)->real;
      return real->pMethods->xFetch(real, at, n, out);
    };
    sqlite3_vfs_register(&vfs_, 1);
    install_blob_fs(&blobs_);
  }

  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<CrashVfs*>(vfs->pAppData);
    File* file = as_file(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    file->path = nullptr;
    file->epoch = self->epoch_.load();
    if (self->dead_.load()) return SQLITE_CANTOPEN;
    const int rc = self->base_->xOpen(self->base_, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) {
      file->base.pMethods = &self->methods_;
      if (name != nullptr) file->path = new std::string(name);
    }
    return rc;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    auto* self = static_cast<CrashVfs*>(vfs->pAppData);
    if (!self->pass()) return SQLITE_IOERR_DELETE;
    const int rc = self->base_->xDelete(self->base_, name, sync_dir);
    if (rc == SQLITE_OK) {
      std::lock_guard lock(self->mutex_);
      self->files_.erase(name);
    }
    return rc;
  }

  // False once the crash has happened (this call being the crash).
  bool pass() {
    if (dead_.load()) return false;
    if (!tracking_.load()) return true;
    const std::uint64_t n = calls_.fetch_add(1) + 1;
    if (std::this_thread::get_id() != armed_by_.load()) {
      std::lock_guard lock(mutex_);
      elsewhere_calls_.push_back(n);
    }
    const std::uint64_t at = crash_at_.load();
    if (at != 0 && n >= at) {
      if (!dead_.exchange(true)) crashed_elsewhere_.store(std::this_thread::get_id() != armed_by_.load());
      return false;
    }
    return true;
  }

  void record(const std::string& path, Undo u) {
    std::lock_guard lock(mutex_);
    files_[path].unsynced.push_back(std::move(u));
  }

  void synced(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }

  // Puts the file back to the state the crash leaves; the number of records applied.
  static std::size_t undo(const std::string& path, FileLog& log, CrashKind kind) {
    if (log.unsynced.empty()) return 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;  // deleted since: nothing of it survives anyway
    std::size_t applied = 0;
    auto put_back = [&](const Undo& u, sqlite3_int64 from) {
      // Bytes [from, offset + length) of a write are lost: what they
      // replaced comes back, and a file the write grew shrinks again.
      if (u.truncate) {
        if (!u.old_bytes.empty())
          (void)!::pwrite(fd, u.old_bytes.data(), u.old_bytes.size(), static_cast<off_t>(u.offset));
        return;
      }
      const sqlite3_int64 skip = from - u.offset;
      if (skip < static_cast<sqlite3_int64>(u.old_bytes.size()))
        (void)!::pwrite(fd, u.old_bytes.data() + skip, u.old_bytes.size() - static_cast<std::size_t>(skip),
                        static_cast<off_t>(from));
      if (u.offset + u.length > u.old_size) {
        // A torn write that grew the file keeps the bytes of it that landed.
        const sqlite3_int64 size = from > u.offset ? std::max(u.old_size, from) : u.old_size;
        (void)!::ftruncate(fd, static_cast<off_t>(size));
      }
    };
    if (kind == CrashKind::Drop) {
      for (auto it = log.unsynced.rbegin(); it != log.unsynced.rend(); ++it, ++applied) put_back(*it, it->offset);
    } else {
      const Undo& last = log.unsynced.back();
      if (!last.truncate) {
        const sqlite3_int64 keep = last.length > 512 ? std::max<sqlite3_int64>(512, last.length / 2 / 512 * 512) : 0;
        put_back(last, last.offset + keep);
        ++applied;
      }
    }
    ::close(fd);
    return applied;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::map<std::string, FileLog, std::less<>> files_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> elsewhere_calls_;
  struct OpenFd {
    std::string path;
    bool folder = false;
    std::uint64_t epoch = 0;
  };
  std::map<int, OpenFd> fds_;  // open blob descriptors
  Blobs blobs_{*this};
  std::function<bool(const std::string&)> skip_sync_;
  std::atomic<bool> tracking_{false};
  std::atomic<bool> dead_{false};
  std::atomic<std::uint64_t> crash_at_{0};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> crashed_elsewhere_{false};
  // A worker the last verb left running may count a call while the next is armed.
  std::atomic<std::thread::id> armed_by_{};
};

}  // namespace kelno::store::testing
