#include "store/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kelno_error.hpp"
#include "store/engine_held_files.hpp"
#include "store/read_only_dir.hpp"

namespace kelno::store {

core::Result<WriterLock> WriterLock::acquire(const std::string& path) {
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
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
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
  return WriterLock(fd);
}

bool WriterLock::held_elsewhere(const std::string& path) {
  const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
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
