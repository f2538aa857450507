#pragma once
// The bounded queue between a drive and its observer. The drive (and the
// pool threads streaming model turns) only append; one delivery thread hands
// events to the observer in order. A full queue drops its oldest event and
// counts it, so a slow observer delays events, never the run.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "run/stream/run_event.hpp"

namespace kelno::run::stream {

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit EventBus(std::shared_ptr<RunObserver> observer);
  // Closes the queue and waits until every queued event is delivered.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never blocks on the observer.
  void emit(RunEvent event);
  std::uint64_t dropped() const;

 private:
  void deliver();

  std::shared_ptr<RunObserver> observer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<RunEvent> queue_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace kelno::run::stream
