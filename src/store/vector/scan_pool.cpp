#include "store/vector/scan_pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace kelno::store {

ScanPool::ScanPool(std::size_t threads, const StartThread& start) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::optional<std::thread> worker = try_start_thread(start, [this] { work(); });
    if (!worker) return;
    workers_.push_back(std::move(*worker));
  }
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

ScanPool::Call* ScanPool::take(std::size_t& part) {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    Call* call = *it;
    if (call->next < call->parts) {
      part = call->next++;
      return call;
    }
  }
  return nullptr;
}

// A part's exception, kept so that it reaches the caller only once every
// part of its call is done (the parts share the caller's frame).
std::exception_ptr ScanPool::run_part(const std::function<void(std::size_t)>& job, std::size_t part) noexcept {
  try {
    job(part);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void ScanPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Call* call = nullptr;
    std::size_t part = 0;
    wake_.wait(lock, [&] { return stop_ || (call = take(part)) != nullptr; });
    if (call == nullptr) return;
    lock.unlock();
    std::exception_ptr failed = run_part(*call->job, part);
    lock.lock();
    if (failed && !call->failed) call->failed = std::move(failed);
    if (--call->pending == 0) done_.notify_all();
  }
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& job,
                   const std::function<void()>* beside) {
  if (parts == 0) {
    if (beside != nullptr) (*beside)();
    return;
  }
  Call call{&job, parts, 0, parts, nullptr};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(&call);
  }
  wake_.notify_all();
  // The workers hold `job`, which may point into the caller's frame: an
  // exception out of `beside` or a part (an allocation failing) waits for
  // them before it leaves.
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
  while (call.next < call.parts) {
    const std::size_t part = call.next++;
    lock.unlock();
    std::exception_ptr part_failed = run_part(job, part);
    lock.lock();
    if (part_failed && !call.failed) call.failed = std::move(part_failed);
    --call.pending;
  }
  done_.wait(lock, [&] { return call.pending == 0; });
  calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
  if (!failed) failed = std::move(call.failed);
  if (failed) {
    lock.unlock();
    std::rethrow_exception(failed);
  }
}

}  // namespace kelno::store
