/*
 * Passes each file-system call to the operating system and decides, per request, which table of
 * calls the blob files use. An atomic pointer holds the installed table, and null selects the
 * built-in one, so blob_fs() has an object to return either way.
 */
#include "store/blob/blob_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace kelno::store {
namespace {

class SystemBlobFs final : public BlobFs {
 public:
  int make_dir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
  int create_new(const std::string& path) override {
    // O_EXCL makes an occupied name fail with EEXIST, so the caller alone writes the new file;
    // O_CLOEXEC keeps the descriptor from programs the process executes.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  int open_dir(const std::string& path) override { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int sync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str());
  }
  int rename_new(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These three errors lead to the hard-link path; others, such as EEXIST, go back to the caller
    // with errno intact.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // A file system without the no-replace rename: a hard link refuses an
    // existing name as well, and the temporary name is dropped after it.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    (void)::unlink(from.c_str());
    return 0;
  }
  int remove_file(const std::string& path) override { return ::unlink(path.c_str()); }
};

SystemBlobFs& system_blob_fs() {
  static SystemBlobFs fs;
  return fs;
}

std::atomic<BlobFs*>& installed() {
  static std::atomic<BlobFs*> fs{nullptr};
  return fs;
}

}  // namespace

BlobFs& blob_fs() {
  BlobFs* fs = installed().load(std::memory_order_acquire);
  return fs != nullptr ? *fs : system_blob_fs();
}

// The release store pairs with the acquire load in blob_fs(): a thread that sees the pointer also
// sees the object built behind it. The pointer is not owned, so the object must outlive its use.
void install_blob_fs(BlobFs* fs) { installed().store(fs, std::memory_order_release); }

}  // namespace kelno::store
