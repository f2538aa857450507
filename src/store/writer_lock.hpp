#pragma once
// An exclusive advisory lock on a memory file, held for as long as a writing
// handle lives, so that a second process cannot write the same file: each
// handle keeps sequence numbers, dictionary ids and posting lists in memory,
// and two writers would hand out the same id twice. Read-only opens take no
// lock and are never refused by it.
//
// The lock is flock(2) on a descriptor of its own. It does not interact with
// the database engine's byte-range locks, but closing any descriptor of the
// file drops this process's byte-range locks on it: the descriptor is
// closed beside the engine (engine_held_files.hpp), and a handle closes its
// engine connection before it lets the lock go.
#include <functional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace kelno::store {

class WriterLock {
 public:
  // Opens (creating it when missing, as the engine would) and locks `path`;
  // STO-E002 naming the file when another process holds it.
  // Another process's probe (held_elsewhere) holds a shared lock for an
  // instant; while only shared locks stand in the way the open waits (a
  // bounded number of times, calling `wait_for_probe` between tries, a
  // millisecond's sleep by default) instead of refusing.
  static core::Result<WriterLock> acquire(const std::string& path);
  static core::Result<WriterLock> acquire(const std::string& path, const std::function<void()>& wait_for_probe);
  // Whether another process holds the lock on `path` now (false when the
  // file cannot be opened). The probe holds a shared lock for an instant,
  // which a writing open waits out.
  static bool held_elsewhere(const std::string& path);

  WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace kelno::store
