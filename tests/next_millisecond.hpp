#pragma once
// Two writes of the same content in one millisecond of the wall clock are
// one content-addressed grain. A test that means two grains waits here,
// between the writes, for the clock that stamps them to move on: at most a
// millisecond, and never a guess at how long a write takes.
#include <thread>

#include "core/record/grain_writer.hpp"

namespace kelno::testing_support {

inline void wait_for_next_millisecond() {
  const std::int64_t start = core::now_epoch_ms();
  while (core::now_epoch_ms() == start) std::this_thread::yield();
}

}  // namespace kelno::testing_support
