// Which of a file's pages are in the kernel's memory, found without reading
// any (a read that finds its page missing has it read in), and a way to
// make the kernel let them all go.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelno::store::testing {

class PageResidency {
 public:
  static constexpr std::size_t kPage = 4096;

  explicit PageResidency(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(std::filesystem::file_size(path)) {
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  }
  ~PageResidency() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    ::close(fd_);
  }
  PageResidency(const PageResidency&) = delete;
  PageResidency& operator=(const PageResidency&) = delete;

  int fd() const { return fd_; }
  bool usable() const { return fd_ >= 0 && map_ != MAP_FAILED; }

  // Page numbers count from 1, as the file's own do.
  bool in_memory(std::uint32_t number) const {
    unsigned char in = 0;
    EXPECT_EQ(::mincore(static_cast<unsigned char*>(map_) + static_cast<std::size_t>(number - 1) * kPage, kPage, &in),
              0);
    return (in & 1U) != 0;
  }
  std::size_t in_memory(const std::vector<std::uint32_t>& numbers) const {
    return static_cast<std::size_t>(
        std::count_if(numbers.begin(), numbers.end(), [this](std::uint32_t n) { return in_memory(n); }));
  }
  std::size_t pages_in_memory() const {
    std::vector<unsigned char> in((size_ + kPage - 1) / kPage);
    EXPECT_EQ(::mincore(map_, size_, in.data()), 0);
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1U) != 0; }));
  }

  // Drops the file's pages; false when the file system keeps them anyway.
  // The file is read whole first: a page still being read in (asked for
  // ahead) would stay.
  bool drop() const {
    std::vector<unsigned char> all(size_);
    for (int attempt = 0; attempt < 8; ++attempt) {
      EXPECT_EQ(::pread(fd_, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
      EXPECT_EQ(::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED), 0);
      if (pages_in_memory() == 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::size_t size_;
  void* map_ = MAP_FAILED;
};

}  // namespace kelno::store::testing
