#pragma once
// The database engine locks a memory's files with POSIX byte-range locks,
// which belong to the process, not to a descriptor: closing any descriptor
// of a locked file drops every lock this process holds on it, the engine's
// included, and the engine is never told. A reader that lost its lock on
// the log's index looks to the next process that opens the memory like no
// reader at all: that process starts the index over, cutting the file the
// reader has mapped to a few bytes, and the reader's next touch of its
// mapping dies of SIGBUS. A reader that lost its lock on the file lets a
// writer that closes take the file for its own and fold the log under the
// reader's snapshot.
//
// Every descriptor the module opens on a memory file of its own (a probe of
// the header, of the writer lock, the writer lock itself) is therefore
// opened through `open_beside_engine` and closed through
// `close_beside_engine`: while an engine connection in this process has
// that file open, the descriptor stays open and is closed once the last
// such connection has closed the file; the next probe of the file reuses
// it, so probes never pile up descriptors. The log's index is never opened
// beside the engine: it is read through the engine's own mapping.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kelno::store {

// Held by an engine connection from its open until it has closed the file
// at (dev, ino); the last hold released closes the descriptors kept for it.
// Thread-safe.
class EngineFileHold {
 public:
  EngineFileHold() = default;
  static EngineFileHold take(std::uint64_t dev, std::uint64_t ino);
  EngineFileHold(EngineFileHold&& other) noexcept
      : dev_(other.dev_), ino_(other.ino_), held_(std::exchange(other.held_, false)) {}
  EngineFileHold& operator=(EngineFileHold&& other) noexcept;
  EngineFileHold(const EngineFileHold&) = delete;
  EngineFileHold& operator=(const EngineFileHold&) = delete;
  ~EngineFileHold() { release(); }

  // Lets go now; the connection must have closed the file.
  void release();

 private:
  EngineFileHold(std::uint64_t dev, std::uint64_t ino) : dev_(dev), ino_(ino), held_(true) {}
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool held_ = false;
};

// A descriptor of `path` as open(2) opens it; a descriptor kept open for
// the file when an engine connection in this process holds it (open for
// reading, without a flock(2) lock). -1 and errno as open(2) on failure.
int open_beside_engine(const std::string& path, int flags, mode_t mode = 0);

// Closes `fd` now, or keeps it open while an engine connection in this
// process holds its file. A kept descriptor keeps what else it holds (a
// flock(2) lock): let go of that first.
void close_beside_engine(int fd);

}  // namespace kelno::store
