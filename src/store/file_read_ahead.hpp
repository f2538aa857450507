#pragma once
// Asking the kernel ahead for the leaves of an index of a plain memory
// file that seeks are about to read (see index_read_ahead.hpp), through a
// read-only descriptor of the file of its own. Reads and advice only: the
// engine's file, locks and pages are left as they are.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/index_read_ahead.hpp"

namespace kelno::store {

class FileReadAhead {
 public:
  // The file at `path` when it is still the one at (dev, ino) and its
  // header reads; null otherwise.
  static std::unique_ptr<FileReadAhead> open(const std::string& path, std::uint64_t dev, std::uint64_t ino);
  ~FileReadAhead();
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  // False when recent walks found the file warm and this call is not one
  // that looks again (see kWarmWalks): the caller then walks nothing.
  bool worth_walking();

  // What one walk found and asked for.
  struct Asked {
    // The leaves found (0 when the walk gave up).
    std::size_t leaves = 0;
    // About how many of them were not in memory and were asked for (0
    // when every page tried was in memory).
    std::size_t missing = 0;
  };

  // Asks for the leaves of the index rooted at page `root` that may hold
  // entries in `ranges` (ascending, not overlapping) on their first
  // `columns` columns.
  Asked ask_for_leaves(std::uint32_t root, std::span<const IndexKeyRange> ranges, std::size_t columns);

  // After the seeks of a walk that asked for pages: `read_outside` is how
  // many pages they took from outside the engine's own cache. A page the
  // engine holds itself is not in the kernel's cache once the kernel has
  // let it go, so a walk can find leaves missing that the seeks never
  // read; asking for those only costs. A walk whose seeks read less than
  // a kPaidShare of what it asked for counts as one that found the file
  // warm.
  void seeks_done(std::uint64_t read_outside);

 private:
  FileReadAhead(int fd, std::size_t page_size, std::size_t usable_size)
      : fd_(fd), page_size_(page_size), usable_size_(usable_size) {}
  int fd_;
  std::size_t page_size_;
  std::size_t usable_size_;
  // The walk itself reads the interior pages, a cost of its own while the
  // file is warm: once this many walks in a row found every page they
  // tried in memory (or gave up), only one call to worth_walking in
  // kWarmRecheck says yes, until a walk finds pages missing again.
  static constexpr std::size_t kWarmWalks = 4;
  static constexpr std::uint64_t kWarmRecheck = 16;
  std::size_t walks_in_memory_ = 0;
  std::uint64_t calls_ = 0;
  // A leaf asked for costs about a quarter of what a seek waiting for it
  // would.
  static constexpr std::uint64_t kPaidShare = 4;
  // What the last walk asked for, until its seeks are done.
  std::size_t missing_asked_ = 0;
};

}  // namespace kelno::store
