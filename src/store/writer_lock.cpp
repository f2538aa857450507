#include "store/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kelno_error.hpp"
#include "store/engine_held_files.hpp"
#include "store/read_only_dir.hpp"

namespace kelno::store {

namespace {

int flock_retrying_interrupts(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// How often a writing open waits out shared holders before it refuses: a
// probe holds its shared lock for two system calls, so a real prober is gone
// long before this; a process that keeps a shared lock (nothing of ours
// does) is refused as a writer would be.
constexpr int kSharedHolderWaits = 200;

void sleep_a_millisecond() {
  const timespec pause{0, 1'000'000};
  (void)::nanosleep(&pause, nullptr);
}

}  // namespace

core::Result<WriterLock> WriterLock::acquire(const std::string& path) {
  return acquire(path, sleep_a_millisecond);
}

core::Result<WriterLock> WriterLock::acquire(const std::string& path, const std::function<void()>& wait_for_probe) {
  const int fd = open_beside_engine(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == EROFS || error == EACCES) {
      if (auto refusal = read_only_directory_refusal(path, "memory file "))
        return std::unexpected(core::KelnoError::storage(*refusal));
    }
    return std::unexpected(
        core::KelnoError::storage("cannot open memory file " + path + ": " + std::strerror(error)));
  }
  for (int waits = 0;; ++waits) {
    if (flock_retrying_interrupts(fd, LOCK_EX | LOCK_NB) == 0) return WriterLock(fd);
    const int error = errno;
    // A shared lock taken beside the refusal means no writer holds the file:
    // what stood in the way was another process's probe (held_elsewhere),
    // which must not cost a writer its open.
    const bool only_probes = error == EWOULDBLOCK && waits < kSharedHolderWaits &&
                             flock_retrying_interrupts(fd, LOCK_SH | LOCK_NB) == 0;
    if (only_probes) {
      (void)::flock(fd, LOCK_UN);
      wait_for_probe();
      continue;
    }
    close_beside_engine(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(core::KelnoError::store_busy(
          path +
          " is open for writing by another handle (under another spelling of its path in this process, or in "
          "another process). One memory is one writer: close the other handle, or open this one with "
          "read_only=True"));
    }
    return std::unexpected(
        core::KelnoError::storage("cannot lock memory file " + path + ": " + std::strerror(error)));
  }
}

bool WriterLock::held_elsewhere(const std::string& path) {
  const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const int rc = flock_retrying_interrupts(fd, LOCK_SH | LOCK_NB);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  // The descriptor may stay open beside the engine: the shared lock goes
  // first.
  if (rc == 0) (void)::flock(fd, LOCK_UN);
  close_beside_engine(fd);
  return held;
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WriterLock::~WriterLock() { release(); }

void WriterLock::release() {
  if (fd_ < 0) return;
  // Released outright: the descriptor itself stays open while another
  // handle of this process has the file open in the engine.
  (void)::flock(fd_, LOCK_UN);
  close_beside_engine(std::exchange(fd_, -1));
}

}  // namespace kelno::store
