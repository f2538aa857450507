#include "store/vector/scan_pool.hpp"

#include <exception>

namespace kelno::store {

ScanPool::ScanPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ScanPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || (job_ != nullptr && next_ < parts_); });
    if (stop_) return;
    const std::size_t part = next_++;
    const auto* job = job_;
    lock.unlock();
    (*job)(part);
    lock.lock();
    if (--pending_ == 0) done_.notify_all();
  }
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& job,
                   const std::function<void()>* beside) {
  if (parts == 0) {
    if (beside != nullptr) (*beside)();
    return;
  }
  bool claimed = false;
  {
    std::lock_guard lock(mu_);
    if (job_ == nullptr) {
      job_ = &job;
      next_ = 0;
      parts_ = parts;
      pending_ = parts;
      claimed = true;
    }
  }
  if (!claimed) {
    // The pool is busy with the split this call runs beside (or another
    // caller's): waiting for it could wait on this very thread, so the
    // parts run here, in order.
    if (beside != nullptr) (*beside)();
    for (std::size_t part = 0; part < parts; ++part) job(part);
    return;
  }
  wake_.notify_all();
  // The workers hold `job`, which may point into the caller's frame: an
  // exception out of `beside` (an allocation failing) waits for them before
  // it leaves.
  std::exception_ptr failed;
  if (beside != nullptr) {
    try {
      (*beside)();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  std::unique_lock lock(mu_);
  // Parts nobody has taken yet run here rather than wait for a worker.
  while (next_ < parts_) {
    const std::size_t part = next_++;
    lock.unlock();
    job(part);
    lock.lock();
    --pending_;
  }
  done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
  parts_ = 0;
  if (failed) {
    lock.unlock();
    std::rethrow_exception(failed);
  }
}

}  // namespace kelno::store
