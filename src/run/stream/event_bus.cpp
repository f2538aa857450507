#include "run/stream/event_bus.hpp"

#include <utility>

namespace kelno::run::stream {

EventBus::EventBus(std::shared_ptr<RunObserver> observer) : observer_(std::move(observer)) {
  try {
    thread_ = std::thread([this] { deliver(); });
  } catch (...) {
    // Without a delivery thread the events are queued and dropped at the
    // cap; the run itself is unaffected.
  }
}

EventBus::~EventBus() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventBus::emit(RunEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kCapacity) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
}

std::uint64_t EventBus::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void EventBus::deliver() {
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    RunEvent next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      observer_->event(next);
    } catch (...) {
      // A failing observer ends delivery for this leg; later events are
      // queued and dropped at the cap as usual.
      return;
    }
  }
}

}  // namespace kelno::run::stream
