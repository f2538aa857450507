#include "store/mapped_ints.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace kelno::store {

namespace {

// The first mapping: 64 KiB, a few pages; a part smaller than that costs
// one mapping and faults only in the pages it fills.
constexpr std::size_t kFirstBytes = std::size_t{1} << 16;

std::atomic<std::size_t> mapped_total{0};

}  // namespace

MappedInts::MappedInts(MappedInts&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedInts& MappedInts::operator=(MappedInts&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool MappedInts::grow() {
  const std::size_t old_bytes = mapped_bytes();
  if (old_bytes > (std::size_t{1} << 62)) return false;
  const std::size_t bytes = old_bytes == 0 ? kFirstBytes : old_bytes * 2;
  // The kernel moves the pages when the mapping cannot grow in place: no
  // copy, and never two full buffers at once.
  void* at = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                              : ::mremap(data_, old_bytes, bytes, MREMAP_MAYMOVE);
  if (at == MAP_FAILED) return false;
  data_ = static_cast<std::int64_t*>(at);
  capacity_ = bytes / sizeof(std::int64_t);
  mapped_total.fetch_add(bytes - old_bytes, std::memory_order_relaxed);
  return true;
}

std::size_t MappedInts::mapped_in_process() { return mapped_total.load(std::memory_order_relaxed); }

void MappedInts::release() {
  if (data_ != nullptr) {
    ::munmap(data_, mapped_bytes());
    mapped_total.fetch_sub(mapped_bytes(), std::memory_order_relaxed);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kelno::store
