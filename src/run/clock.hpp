#pragma once
// The run clock: where the runner reads the time. Nothing can fix or shift
// it from outside; it reads no environment variable or setting.
#include <cstdint>

namespace kelno::run {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z; 0 before it.
  virtual std::uint64_t now_ms() const = 0;
};

// The system's real-time clock; stateless, shareable, not monotonic.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
};

}  // namespace kelno::run
