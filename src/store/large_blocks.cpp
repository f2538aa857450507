#include "store/large_blocks.hpp"

#include <sys/mman.h>

#include <atomic>

namespace kelno::store::large_blocks {

namespace {

std::atomic<std::size_t> mapped_total{0};

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  // Populated at once: a block is filled right after it is made (most are
  // sized to what they will hold), and one call costs less than a fault a
  // page.
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  mapped_total.fetch_add(bytes, std::memory_order_relaxed);
  return at;
}

void release(void* at, std::size_t bytes) noexcept {
  if (at == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(at);
    return;
  }
  ::munmap(at, bytes);
  mapped_total.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t mapped_in_process() noexcept { return mapped_total.load(std::memory_order_relaxed); }

}  // namespace kelno::store::large_blocks
