#pragma once
// The evaluator's time source. A pass or status call reads it once and uses
// that one instant throughout.
#include <cstdint>

#include "trigger/trigger_error.hpp"

namespace kelno::trigger {

class Clock {
 public:
  virtual ~Clock() = default;
  // Signed epoch milliseconds. A refusal fails the calling operation before
  // it reads or writes anything.
  virtual TriggerResult<std::int64_t> now_ms() const = 0;
};

// System time, or the fixed value of KELNO_TRIGGER_NOW_MS when that is set
// (a signed decimal integer; anything else is refused with
// "KELNO_TRIGGER_NOW_MS is set but not an integer: \"...\"").
class SystemClock final : public Clock {
 public:
  TriggerResult<std::int64_t> now_ms() const override;
};

// A clock that always answers the same instant (tests, benchmarks).
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  void set(std::int64_t now) { now_ = now; }
  TriggerResult<std::int64_t> now_ms() const override { return now_; }

 private:
  std::int64_t now_;
};

}  // namespace kelno::trigger
