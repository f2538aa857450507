#include "store/file_read_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "store/engine_held_files.hpp"

namespace kelno::store {

namespace {

// The page size and reserved bytes from the file's header.
constexpr off_t kHeaderPageSizeAt = 16;
constexpr off_t kHeaderReservedAt = 20;

bool read_whole(int fd, std::span<unsigned char> into, off_t at) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, at + static_cast<off_t>(done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

class DescriptorPages final : public IndexPages {
 public:
  DescriptorPages(int fd, std::size_t page_size) : fd_(fd), page_size_(page_size) {}

  bool read(std::uint32_t number, std::span<unsigned char> into) override {
    return into.size() == page_size_ && read_whole(fd_, into, offset(number));
  }

  // Pages next to each other in the file are asked for as one stretch.
  void ask_ahead(std::span<const std::uint32_t> numbers) override {
    const std::size_t probes_missing = missing_probes(numbers);
    missing_ = (numbers.size() * probes_missing + kProbes - 1) / kProbes;
    if (missing_ == 0) return;
    for (std::size_t i = 0; i < numbers.size();) {
      std::size_t end = i + 1;
      while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
      (void)::posix_fadvise(fd_, offset(numbers[i]), static_cast<off_t>((end - i) * page_size_), POSIX_FADV_WILLNEED);
      i = end;
    }
  }

  // About how many pages of the last batch asked ahead were not in memory.
  std::size_t missing() const { return missing_; }

 private:
  // Asking costs a call a stretch even when the pages are in memory, as
  // nearly all are while the file is warm, which would add to every
  // search: a few of the pages, spread over the batch, are first read
  // without waiting, and when each of them is in memory nothing is asked.
  // Of kProbes probes (a short batch's pages are probed over again), how
  // many found their page missing; a kernel that cannot read without
  // waiting has every batch asked for.
  static constexpr std::size_t kProbes = 16;
  std::size_t missing_probes(std::span<const std::uint32_t> numbers) const {
    if (numbers.empty()) return 0;
    std::size_t missing = 0;
    std::uint32_t last = 0;
    bool last_missing = false;
    for (std::size_t k = 0; k < kProbes; ++k) {
      const std::uint32_t page = numbers[k * numbers.size() / kProbes];
      if (k == 0 || page != last) {
        unsigned char byte = 0;
        iovec one{.iov_base = &byte, .iov_len = 1};
        last = page;
        last_missing = ::preadv2(fd_, &one, 1, offset(page), RWF_NOWAIT) != 1;
      }
      if (last_missing) ++missing;
    }
    return missing;
  }

  off_t offset(std::uint32_t number) const {
    return static_cast<off_t>(number - 1) * static_cast<off_t>(page_size_);
  }

  int fd_;
  std::size_t page_size_;
  std::size_t missing_ = 0;
};

}  // namespace

std::unique_ptr<FileReadAhead> FileReadAhead::open(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::array<unsigned char, 24> header{};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != dev ||
      static_cast<std::uint64_t>(st.st_ino) != ino || !S_ISREG(st.st_mode) || !read_whole(fd, header, 0)) {
    close_beside_engine(fd);
    return nullptr;
  }
  std::size_t page_size = (std::size_t{header[kHeaderPageSizeAt]} << 8) | header[kHeaderPageSizeAt + 1];
  if (page_size == 1) page_size = 65536;
  const std::size_t reserved = header[kHeaderReservedAt];
  if (page_size < 512 || (page_size & (page_size - 1)) != 0 || reserved >= page_size) {
    close_beside_engine(fd);
    return nullptr;
  }
  // A probe that finds its page missing, like a read of an upper page,
  // has the kernel read that page in; one that follows the page read
  // before it would have it read the pages after it too, which the seeks
  // rarely need.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return std::unique_ptr<FileReadAhead>(new FileReadAhead(fd, page_size, page_size - reserved));
}

FileReadAhead::~FileReadAhead() { close_beside_engine(fd_); }

bool FileReadAhead::worth_walking() {
  ++calls_;
  return walks_in_memory_ < kWarmWalks || calls_ % kWarmRecheck == 0;
}

FileReadAhead::Asked FileReadAhead::ask_for_leaves(std::uint32_t root, std::span<const IndexKeyRange> ranges,
                                                   std::size_t columns) {
  missing_asked_ = 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  const auto pages_in_file = static_cast<std::uint64_t>(st.st_size) / page_size_;
  IndexTree tree{.root = root,
                 .page_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages_in_file, UINT32_MAX)),
                 .page_size = page_size_,
                 .usable_size = usable_size_,
                 .columns = columns};
  DescriptorPages pages(fd_, page_size_);
  const auto leaves = index_leaves(pages, tree, ranges);
  if (!leaves) {
    // Pages unlike the index's (the index still in a writer's log, say)
    // will not be better next call: such walks are spaced out like warm
    // ones.
    ++walks_in_memory_;
    return {};
  }
  pages.ask_ahead(*leaves);
  missing_asked_ = pages.missing();
  // Whether asking was worth it is known once the seeks are done.
  if (missing_asked_ == 0) ++walks_in_memory_;
  return {.leaves = leaves->size(), .missing = missing_asked_};
}

void FileReadAhead::seeks_done(std::uint64_t read_outside) {
  if (missing_asked_ == 0) return;
  const bool paid = read_outside * kPaidShare >= missing_asked_;
  walks_in_memory_ = paid ? 0 : walks_in_memory_ + 1;
  missing_asked_ = 0;
}

}  // namespace kelno::store
