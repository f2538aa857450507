#include "store/write/batch_parallel.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "store/vector/scan_pool.hpp"
#include "store/vector/vector_cache.hpp"

namespace kelno::store {

namespace {

// Below this many grains a part's work is too small to pay for waking a
// helper thread.
constexpr std::size_t kGrainsPerPart = 32;

}  // namespace

void for_each_grain(Kelno& store, std::size_t n, const std::function<void(std::size_t)>& job) {
  ScanPool* pool = n >= 2 * kGrainsPerPart ? handle_scan_pool(store) : nullptr;
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  const std::size_t parts = std::min(pool->threads() + 1, n / kGrainsPerPart);
  std::exception_ptr failed;
  std::mutex failed_mu;
  pool->run(parts, [&](std::size_t part) {
    const std::size_t begin = n * part / parts;
    const std::size_t end = n * (part + 1) / parts;
    try {
      for (std::size_t i = begin; i < end; ++i) job(i);
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
}

}  // namespace kelno::store
