#include "store/engine_held_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether this process holds a byte-range lock on the file at `ino`, as
// /proc/locks lists it (a lock of one's own never conflicts, so F_GETLK
// cannot say).
bool lock_listed(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string mine = std::to_string(::getpid());
  const std::string inode = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("POSIX") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    bool pid_seen = false;
    while (words >> word) {
      if (pid_seen && (word + " ").ends_with(inode)) return true;
      pid_seen = word == mine;
    }
  }
  return false;
}

struct LockedFile {
  TempDir dir;
  std::string path = dir.path("m.db");
  int engine_fd = -1;
  struct stat st {};

  LockedFile() {
    std::ofstream(path) << "a memory";
    engine_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::fstat(engine_fd, &st);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(engine_fd, F_SETLK, &lock), 0);
  }
  ~LockedFile() { ::close(engine_fd); }

  void probe() const {
    const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);
    close_beside_engine(fd);
  }
};

TEST(EngineHeldFiles, ProbesOfAHeldFileKeepItsLocksAndReuseOneDescriptor) {
  LockedFile file;
  const std::size_t before = open_descriptors();
  auto hold = EngineFileHold::take(file.st.st_dev, file.st.st_ino);
  for (int i = 0; i < 50; ++i) file.probe();
  EXPECT_TRUE(lock_listed(file.st.st_ino));
  EXPECT_EQ(open_descriptors(), before + 1);
  // A second connection of the same file lets go first: still held.
  auto second = EngineFileHold::take(file.st.st_dev, file.st.st_ino);
  second.release();
  EXPECT_EQ(open_descriptors(), before + 1);
  // The last hold lets go once the engine has closed the file: the kept
  // descriptor closes with it.
  hold.release();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(EngineHeldFiles, AProbeOfAFileNoConnectionHoldsClosesAtOnce) {
  LockedFile file;
  const std::size_t before = open_descriptors();
  file.probe();
  EXPECT_EQ(open_descriptors(), before);
  // What the hold is for: the close dropped the lock taken on another
  // descriptor.
  EXPECT_FALSE(lock_listed(file.st.st_ino));
}

}  // namespace
}  // namespace kelno::store
