#pragma once
// A growable run of 64-bit integers held in anonymous pages of its own,
// given back to the system whole when it is dropped or cleared.
//
// The parts of a split read are filled on helper threads. The process
// allocator serves each thread from an arena of its own, and a part's
// buffer, grown by doubling and freed on the calling thread once the parts
// are joined, leaves that arena holding its largest size for the life of
// the process: a writing handle kept as much as a list's worth of free
// memory per helper. Pages of the part's own are unmapped when it ends, so
// what a split holds after it returns is bounded by its use, not by the
// largest read it ever made.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelno::store {

class MappedInts {
 public:
  MappedInts() = default;
  MappedInts(const MappedInts&) = delete;
  MappedInts& operator=(const MappedInts&) = delete;
  MappedInts(MappedInts&& other) noexcept;
  MappedInts& operator=(MappedInts&& other) noexcept;
  ~MappedInts() { release(); }

  // False, with nothing added, when no pages could be had.
  bool push_back(std::int64_t v) {
    if (size_ == capacity_ && !grow()) return false;
    data_[size_++] = v;
    return true;
  }
  // Drops the values from `n` on (never grows).
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::int64_t> values() const { return {data_, size_}; }
  // The pages held, in bytes.
  std::size_t mapped_bytes() const { return capacity_ * sizeof(std::int64_t); }
  // The pages every run of the process holds together, in bytes: none
  // once no split read is running.
  static std::size_t mapped_in_process();

 private:
  bool grow();
  void release();

  std::int64_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kelno::store
