/*
 * Reads a whole regular file into a string or byte vector, up to a size cap, and returns a refusal
 * text for everything else. The file is opened first and then examined through its descriptor, so
 * the type and size checks concern the same file that is read, even if the path is replaced
 * meanwhile.
 */
#include "core/file/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kelno::core {
namespace {

// Owns the descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <class Buffer>
std::expected<Buffer, FileRefusal> read_whole(const std::string& path, std::uint64_t cap, FinalLink link) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for the regular file that is then read.
  const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow));
  // ELOOP means a final symbolic link only when O_NOFOLLOW was asked for. When links are followed
  // it reports too many of them, and the system's own text is used below.
  if (fd.get() < 0 && errno == ELOOP && no_follow != 0) {
    return std::unexpected(FileRefusal("not a regular file (a symbolic link)"));
  }
  if (fd.get() < 0) return std::unexpected(FileRefusal(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileRefusal(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file (" + file_kind(st.st_mode) + ")");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before allocating, so an oversized file costs no memory. The cap is inclusive: with a
  // cap of 10, 10 bytes pass and 11 are refused.
  if (size > cap) {
    return std::unexpected(std::to_string(size) + " bytes, above the " + std::to_string(cap) +
                           "-byte limit for this file");
  }
  Buffer out;
  try {
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::to_string(size) + " bytes, more than this process can hold in memory now");
  } catch (const std::length_error&) {
    return std::unexpected(std::to_string(size) + " bytes, more than this process can hold in memory now");
  }
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full, and a
  // call interrupted by a signal is retried.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileRefusal(std::strerror(errno)));
    }
    if (n == 0) break;  // shrank since it was sized: what is there is the file
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // A file that grew while it was read is not the file that was sized.
  char extra = 0;
  // Tries for one byte past the measured size. A file that reports size 0 but still yields data is
  // therefore refused here, not returned as empty.
  for (;;) {
    const ssize_t n = ::read(fd.get(), &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return std::unexpected(FileRefusal("the file grew while it was read"));
    break;
  }
  return out;
}

}  // namespace

std::expected<std::string, FileRefusal> read_regular_file(const std::string& path, std::uint64_t cap,
                                                          FinalLink link) {
  return read_whole<std::string>(path, cap, link);
}

std::expected<std::vector<std::uint8_t>, FileRefusal> read_regular_bytes(const std::string& path,
                                                                        std::uint64_t cap) {
  return read_whole<std::vector<std::uint8_t>>(path, cap, FinalLink::Follow);
}

// A regular file has no branch of its own and would get the last text; read_whole calls this only
// after ruling that out.
std::string file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a plain file";
}

}  // namespace kelno::core
