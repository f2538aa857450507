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

  // Asks for the leaves of the index rooted at page `root` that may hold
  // entries in `ranges` (ascending, not overlapping) on their first
  // `columns` columns. Returns how many leaves that was (0 when the walk
  // found none or gave up).
  std::size_t ask_for_leaves(std::uint32_t root, std::span<const IndexKeyRange> ranges, std::size_t columns);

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
};

}  // namespace kelno::store
