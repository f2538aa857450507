#include "store/write/batch_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "store/vector/scan_pool.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/write/engine_write.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {

namespace {

// Below this many grains the work is too small to pay for waking a helper
// thread.
constexpr std::size_t kParallelFrom = 64;
// Grains claimed at a time. Small, so that on a busy machine a helper that
// loses its core holds back little: whoever is running takes the rest.
constexpr std::size_t kChunk = 16;

// The write gates (EngineWrite, MachineryWrite) are scopes on a thread. A
// helper preparing the caller's grains works inside the caller's, so that
// a grain is judged alike whichever thread prepares it.
class CallerGates {
 public:
  CallerGates() : engine_(EngineWrite::open()), machinery_(MachineryWrite::open()) {}

  void run(const std::function<void()>& work) const {
    const EngineWrite engine(engine_);
    std::optional<MachineryWrite> machinery;
    if (machinery_) machinery.emplace();
    work();
  }

 private:
  bool engine_;
  bool machinery_;
};

}  // namespace

bool splits_grains(Kelno& store, std::size_t n) { return n >= kParallelFrom && handle_scan_pool(store) != nullptr; }

void for_each_grain(Kelno& store, std::size_t n, const std::function<void(std::size_t)>& job,
                    const std::function<void()>* beside) {
  ScanPool* pool = n >= kParallelFrom ? handle_scan_pool(store) : nullptr;
  if (pool == nullptr) {
    if (beside != nullptr) (*beside)();
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_mu;
  const CallerGates gates;
  pool->run(pool->threads() + 1, [&](std::size_t) {
    try {
      gates.run([&] {
        for (std::size_t begin; (begin = next.fetch_add(kChunk)) < n;) {
          for (std::size_t i = begin; i < std::min(n, begin + kChunk); ++i) job(i);
        }
      });
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  }, beside);
  if (failed) std::rethrow_exception(failed);
}

void run_aside(Kelno& store, const std::function<void()>& aside, const std::function<void()>& body) {
  ScanPool* pool = handle_scan_pool(store);
  if (pool == nullptr) {
    body();
    aside();
    return;
  }
  const CallerGates gates;
  pool->run(1, [&](std::size_t) { gates.run(aside); }, &body);
}

}  // namespace kelno::store
