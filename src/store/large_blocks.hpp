#pragma once
// Storage for the arrays a search makes in proportion to what it reads
// (a posting list's integers as read, the list itself, a dense score
// array): a block of at least `kMappedFrom` bytes is anonymous pages of
// its own, given back to the system whole when it is freed; smaller ones
// come from the heap as ever.
//
// Left to the process allocator, such an array is carved from the heap
// once the allocator's threshold for mapping has risen past it (it rises
// with every large block freed), and the heap keeps its largest extent
// after the array is gone: a handle's memory after a run of searches
// depended on the longest lists it ever read, and a writing handle, whose
// helper threads each read part of a long list in an arena of their own,
// kept that much again per helper. Pages of the block's own follow its
// use. The allocator's own settings are the host's and stay untouched.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kelno::store {

namespace large_blocks {

inline constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

// `bytes` of storage; throws std::bad_alloc as the heap would.
void* allocate(std::size_t bytes);
// Frees what `allocate(bytes)` gave, with the same `bytes`.
void release(void* at, std::size_t bytes) noexcept;
// The mapped blocks the process holds, in bytes.
std::size_t mapped_in_process() noexcept;

}  // namespace large_blocks

template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding, as std::allocator converts
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_blocks::allocate(n * sizeof(T)));
  }
  void deallocate(T* at, std::size_t n) noexcept { large_blocks::release(at, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator<U>&) noexcept {
    return true;
  }
};

// Integers read from a statement, row after row.
using IntRun = std::vector<std::int64_t, LargeBlockAllocator<std::int64_t>>;

}  // namespace kelno::store
