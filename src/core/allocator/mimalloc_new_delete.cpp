// The global operator new and delete of every binary we link, served by
// mimalloc. The module links libstdc++ statically, so the library's own
// allocations (strings, containers, locale data made inside it) resolve to
// these definitions too: one allocator allocates and frees everything C++
// inside the module, and nothing allocated here is freed by another one.
#include <mimalloc.h>

#include <cstddef>
#include <new>

namespace {

[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

void* allocate(std::size_t size) {
  void* p = mi_malloc(size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  void* p = mi_malloc_aligned(size == 0 ? 1 : size, static_cast<std::size_t>(align));
  if (p == nullptr) out_of_memory();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size == 0 ? 1 : size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size == 0 ? 1 : size, static_cast<std::size_t>(align));
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
