#pragma once
// How long one run of an embed or rerank command may take before its whole
// process group is killed: the host's recall deadline when it set one, else
// a fixed default. The facade writes it when the host sets the deadline;
// every command backend of the handle reads it at each run, so a deadline
// set after the backend was installed still bounds it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelno::store {

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{300'000};

class CommandDeadline {
 public:
  void set(std::optional<std::chrono::milliseconds> deadline) {
    ms_.store(deadline && deadline->count() > 0 ? deadline->count() : 0);
  }
  std::chrono::milliseconds effective() const {
    const std::int64_t ms = ms_.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultCommandTimeout;
  }

 private:
  std::atomic<std::int64_t> ms_{0};
};

// Backends made without one use the default.
using SharedCommandDeadline = std::shared_ptr<const CommandDeadline>;

inline std::chrono::milliseconds command_timeout(const SharedCommandDeadline& deadline) {
  return deadline ? deadline->effective() : kDefaultCommandTimeout;
}

}  // namespace kelno::store
