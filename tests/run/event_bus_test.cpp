/*
 * Checks that the event bus never holds up the emitter, whatever its observer does, and that
 * events have a fixed JSON form. One observer blocks on purpose and another throws, which makes
 * the queue fill to a known point; the number dropped and the events delivered are then compared
 * exactly. Each bus lives in an inner scope, because its destructor finishes delivery and the
 * recorded events are read only after that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run/stream/event_bus.hpp"

namespace kelno::run::stream {
namespace {

// Blocks inside its first event until released; records every event.
class GatedObserver final : public RunObserver {
 public:
  void event(const RunEvent& e) override {
    std::unique_lock lock(mutex_);
    seen_.push_back(event_json(e));
    entered_ = true;
    changed_.notify_all();
    // The event is recorded before blocking. Waiting releases the mutex, so the test thread can
    // still call open() and the other methods. The gate stays open once opened, and later events
    // pass straight through.
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> seen_;
};

TEST(EventBus, FullQueueDropsTheOldestAndDrainsOnClose) {
  auto observer = std::make_shared<GatedObserver>();
  {
    EventBus bus(observer);
    bus.emit(RunStarted{"first"});
    // The first event must have left the queue before the flood starts. Otherwise it would take a
    // slot and be the oldest one dropped, and the counts below would be off by one.
    observer->wait_entered();
    for (int i = 0; i < 1030; ++i) bus.emit(AskRaised{static_cast<std::uint64_t>(i), "n", "t"});
    // 1030 events meet a queue of 1024, so the six oldest, 0 to 5, are dropped. With the one
    // already being delivered, 1025 arrive, and the second one seen is number 6.
    EXPECT_EQ(bus.dropped(), 6u);
    // The gate must open before the scope ends, because closing the bus waits for the observer to
    // take what is queued.
    observer->open();
  }
  const auto seen = observer->seen();
  ASSERT_EQ(seen.size(), 1025u);
  EXPECT_EQ(seen[0], R"({"event":"RunStarted","run_id":"first"})");
  EXPECT_EQ(seen[1], R"({"event":"AskRaised","superstep":6,"node":"n","tool_call_id":"t"})");
  EXPECT_EQ(seen.back(), R"({"event":"AskRaised","superstep":1029,"node":"n","tool_call_id":"t"})");
}

TEST(EventBus, ObserverThatThrowsStopsDeliveryOnly) {
  struct Throwing final : RunObserver {
    void event(const RunEvent&) override {
      calls.fetch_add(1);
      throw std::runtime_error("no");
    }
    std::atomic<int> calls = 0;
  };
  struct Recording final : RunObserver {
    void event(const RunEvent& e) override {
      std::lock_guard lock(mutex);
      seen.push_back(event_json(e));
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  auto throwing = std::make_shared<Throwing>();
  auto recording = std::make_shared<Recording>();
  {
    EventBus failing(throwing);
    EventBus healthy(recording);
    failing.emit(RunStarted{"r"});
    // Delivery runs on another thread, so the test polls for up to about five seconds until the
    // throw has happened.
    for (int i = 0; i < 5000 && throwing->calls.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(throwing->calls.load(), 1);
    // The emitter is never held up: past the failure its events queue and
    // the oldest are dropped at the cap, while another bus delivers on.
    for (int i = 0; i < 1030; ++i) {
      failing.emit(AskRaised{static_cast<std::uint64_t>(i), "n", "t"});
      if (i < 100) healthy.emit(AskRaised{static_cast<std::uint64_t>(i), "n", "t"});
    }
    // After the throw nothing leaves the queue, so 1030 events again overflow 1024 by six.
    EXPECT_EQ(failing.dropped(), 6u);
  }
  // Still one call after the bus has closed: the queued events are discarded, not offered to the
  // failed observer.
  EXPECT_EQ(throwing->calls.load(), 1);
  std::lock_guard lock(recording->mutex);
  ASSERT_EQ(recording->seen.size(), 100u);
  EXPECT_EQ(recording->seen.back(), R"({"event":"AskRaised","superstep":99,"node":"n","tool_call_id":"t"})");
}

TEST(RunEventJson, OptionalMembersAreLeftOut) {
  NodeDispatched tool;
  tool.superstep = 1;
  tool.node = "a";
  tool.effect_kind = "tool";
  tool.executor_kind = "host";
  tool.tool_name = "t";
  // Empty text and zero counters are still written; only unset optional members are left out.
  EXPECT_EQ(event_json(tool),
            R"({"event":"NodeDispatched","superstep":1,"node":"a","task_path":"","attempt":0,"effect_seq":0,)"
            R"("effect_kind":"tool","executor_kind":"host","tool_name":"t"})");
  NodeDispatched turn = tool;
  turn.model = "m";
  turn.max_tokens = 1024;
  turn.temperature = 0.0;
  // A temperature of 0.0 appears because it was set: presence decides, not the value.
  EXPECT_NE(event_json(turn).find(R"("model":"m","max_tokens":1024,"temperature":0.0})"), std::string::npos);
  EXPECT_EQ(event_json(EffectSettled{2, "a", "", 1, 0, false, {}, {}, {}, "timeout"}),
            R"({"event":"EffectSettled","superstep":2,"node":"a","task_path":"","attempt":1,"effect_seq":0,)"
            R"("ok":false,"error_type":"timeout"})");
  EXPECT_EQ(event_json(RunFinished{"r", "Completed", 3}),
            R"({"event":"RunFinished","run_id":"r","outcome":"Completed","dropped_events":3})");
  EXPECT_EQ(event_json(RunPaused{"r", 4, "bob", "lunch"}),
            R"({"event":"RunPaused","run_id":"r","superstep":4,"paused_by":"bob","because":"lunch"})");
}

}  // namespace
}  // namespace kelno::run::stream
