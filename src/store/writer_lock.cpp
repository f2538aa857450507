#include "store/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kelno_error.hpp"
#include "store/read_only_dir.hpp"

namespace kelno::store {

core::Result<WriterLock> WriterLock::acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
    ::close(fd);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  // Closing the descriptor drops the shared lock when it was taken.
  ::close(fd);
  return held;
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WriterLock::~WriterLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelno::store
