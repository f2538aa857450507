#include "store/write/batch_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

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

// The helpers that share n jobs, or none when the calling thread runs them alone.
ScanPool* pool_for(Kelno& store, std::size_t n) { return n >= kParallelFrom ? handle_scan_pool(store) : nullptr; }

}  // namespace

bool splits_grains(Kelno& store, std::size_t n) { return pool_for(store, n) != nullptr; }

void for_each_grain(Kelno& store, std::size_t n, const std::function<void(std::size_t)>& job,
                    const std::function<void()>* beside) {
  ScanPool* pool = pool_for(store, n);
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

namespace {

// The jobs of for_each_grain_in_turn, claimed kChunk at a time in index
// order by whichever thread is free; each range of `step` counts its
// finished jobs, so that the thread taking ranges in turn can wait for one.
class TurnJobs {
 public:
  TurnJobs(std::size_t n, std::size_t step, const std::function<void(std::size_t)>& job)
      : n_(n), step_(step), job_(job), finished_((n + step - 1) / step) {}

  std::size_t ranges() const { return finished_.size(); }
  std::size_t range_end(std::size_t r) const { return std::min(n_, (r + 1) * step_); }

  // Runs the next unclaimed chunk; false when none is left.
  bool run_next() {
    const std::size_t begin = next_.fetch_add(kChunk);
    if (begin >= n_) return false;
    const std::size_t end = std::min(n_, begin + kChunk);
    for (std::size_t i = begin; i < end; ++i) {
      try {
        job_(i);
      } catch (...) {
        std::lock_guard lock(failed_mu_);
        if (!failed_) failed_ = std::current_exception();
        failed_range_ = std::min(failed_range_, i / step_);
      }
    }
    // Chunks never straddle ranges, as `step` is a multiple of kChunk.
    std::atomic<std::size_t>& done = finished_[begin / step_];
    if (done.fetch_add(end - begin) + (end - begin) == range_end(begin / step_) - (begin / step_) * step_) {
      done.notify_all();
    }
    return true;
  }

  // Returns once every job of range `r` is done, running jobs meanwhile
  // while any is left unclaimed.
  void finish_range(std::size_t r) {
    const std::size_t size = range_end(r) - r * step_;
    std::atomic<std::size_t>& done = finished_[r];
    for (std::size_t seen; (seen = done.load()) < size;) {
      if (!run_next()) done.wait(seen);
    }
  }

  void run_all() {
    while (run_next()) {
    }
  }

  std::exception_ptr failed() {
    std::lock_guard lock(failed_mu_);
    return failed_;
  }

  // Whether a job of range `r` or an earlier one failed; settled once
  // every job up to range `r` is done, however far other threads ran ahead.
  bool failed_up_to(std::size_t r) {
    std::lock_guard lock(failed_mu_);
    return failed_range_ <= r;
  }

 private:
  const std::size_t n_;
  const std::size_t step_;
  const std::function<void(std::size_t)>& job_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::atomic<std::size_t>> finished_;
  std::mutex failed_mu_;
  std::exception_ptr failed_;
  std::size_t failed_range_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace

void for_each_grain_in_turn(Kelno& store, std::size_t n, std::size_t step,
                            const std::function<void(std::size_t)>& job,
                            const std::function<void(std::size_t, std::size_t)>& in_turn) {
  ScanPool* pool = pool_for(store, n);
  if (pool == nullptr) {
    for (std::size_t begin = 0; begin < n; begin += step) {
      const std::size_t end = std::min(n, begin + step);
      for (std::size_t i = begin; i < end; ++i) job(i);
      in_turn(begin, end);
    }
    return;
  }
  TurnJobs jobs(n, step, job);
  std::exception_ptr turn_failed;
  const std::function<void()> turns = [&] {
    try {
      for (std::size_t r = 0; r < jobs.ranges(); ++r) {
        jobs.finish_range(r);
        // The turns end at the failing job's range, wherever this thread
        // was when it failed.
        if (jobs.failed_up_to(r)) break;
        in_turn(r * step, jobs.range_end(r));
      }
    } catch (...) {
      turn_failed = std::current_exception();
    }
    // Whatever is left unclaimed (after a failure) runs here too, so that
    // no job is left behind.
    jobs.run_all();
  };
  const CallerGates gates;
  pool->run(pool->threads(), [&](std::size_t) { gates.run([&] { jobs.run_all(); }); }, &turns);
  if (turn_failed) std::rethrow_exception(turn_failed);
  if (std::exception_ptr failed = jobs.failed()) std::rethrow_exception(failed);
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
