#include "store/writer_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/kelno_error.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

// A descriptor of its own on the file, as another process's would be: flock
// locks of two open descriptions conflict even within one process.
struct OtherHolder {
  int fd = -1;
  explicit OtherHolder(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OtherHolder() {
    if (fd >= 0) ::close(fd);
  }
  bool take(int operation) const { return ::flock(fd, operation | LOCK_NB) == 0; }
  void let_go() const { (void)::flock(fd, LOCK_UN); }
};

// A reader's probe of the writer lock holds a shared lock for an instant;
// a writer opening at that instant waits it out instead of being told the
// memory has another writer.
TEST(WriterLock, AWriterOpeningDuringAProbeWaitsItOut) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  std::ofstream(path) << "";
  const OtherHolder probe(path);
  ASSERT_TRUE(probe.take(LOCK_SH));
  int waits = 0;
  auto lock = WriterLock::acquire(path, [&] {
    ++waits;
    probe.let_go();
  });
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(waits, 1);
  // The writer holds the file now: another writer is refused.
  const OtherHolder second_writer(path);
  EXPECT_FALSE(second_writer.take(LOCK_EX));
}

TEST(WriterLock, AnotherWriterIsRefusedWithoutWaitingAndAKeptSharedLockInTheEnd) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  std::ofstream(path) << "";
  struct Case {
    const char* name;
    int held;
    int expected_waits;
  };
  for (const Case& c : {Case{"a writer", LOCK_EX, 0}, Case{"a shared lock kept for good", LOCK_SH, 200}}) {
    SCOPED_TRACE(c.name);
    const OtherHolder other(path);
    ASSERT_TRUE(other.take(c.held));
    int waits = 0;
    auto lock = WriterLock::acquire(path, [&] { ++waits; });
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().code(), "STO-E002");
    EXPECT_EQ(waits, c.expected_waits);
    other.let_go();
  }
  // Nothing of the refusals stays in the way.
  EXPECT_TRUE(WriterLock::acquire(path).has_value());
}

}  // namespace
}  // namespace kelno::store
