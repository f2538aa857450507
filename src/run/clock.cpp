/*
 * Reads UTC wall time through std::timespec_get and cuts it down to whole milliseconds; a failed
 * read also gives 0.
 */
#include "run/clock.hpp"

#include <ctime>

namespace kelno::run {

std::uint64_t SystemClock::now_ms() const {
  std::timespec ts{};
  if (std::timespec_get(&ts, TIME_UTC) != TIME_UTC || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace kelno::run
