#pragma once
// A small fixed pool of threads for splitting one scan over several cores.
// The threads start with the pool (as many as the process lets it start)
// and are joined by its destructor; a call
// hands out one job per part and waits until every part is done, so no job
// outlives the call that made it.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "store/start_thread.hpp"

namespace kelno::store {

class ScanPool {
 public:
  using StartThread = store::StartThread;
  static std::thread start_thread(std::function<void()> body) { return store::start_thread(std::move(body)); }

  // Up to `threads` workers: a thread that cannot be started (a thread
  // limit, no memory for its stack) leaves the pool with those it has, and
  // the parts no worker takes run on the caller, so that a pool of none
  // still finishes every call.
  explicit ScanPool(std::size_t threads, const StartThread& start = start_thread);
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;
  ~ScanPool();

  std::size_t threads() const { return workers_.size(); }

  // Runs job(0) ... job(parts - 1) and returns when all are done. The
  // calling thread first runs `beside` (when given) while the workers take
  // parts, then takes the parts nobody has started. Parts go out in order,
  // one at a time, so a worker that is slow to wake holds back no more
  // than the part it took. An exception out of `beside` or out of a part,
  // wherever it ran, leaves only once every part is done (`beside`'s first,
  // else the first a part threw).
  //
  // Calls may overlap (a split asked for from `beside`, while the pool
  // scans): the workers take parts of the newest call first, as its caller
  // is the one waiting, and return to the older call's parts after. A call
  // never waits on a part that is not running, so overlapping calls cannot
  // wait on each other.
  void run(std::size_t parts, const std::function<void(std::size_t)>& job,
           const std::function<void()>* beside = nullptr);

 private:
  struct Call {
    const std::function<void(std::size_t)>* job;
    std::size_t parts;
    std::size_t next = 0;
    std::size_t pending;
    std::exception_ptr failed;  // the first a part threw
  };

  static std::exception_ptr run_part(const std::function<void(std::size_t)>& job, std::size_t part) noexcept;

  // Under mu_: the newest call with a part left, and that part taken; null
  // when no call has one.
  Call* take(std::size_t& part);
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Calls running, oldest first; each lives in its caller's frame.
  std::vector<Call*> calls_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelno::store
