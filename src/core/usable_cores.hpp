#pragma once
// How many threads a split of work may use. The machine's core count is not
// the answer: a process pinned to a few cores (taskset, a container's cpuset)
// that starts one thread per machine core has its threads wait on each
// other, and a split waits for its slowest part.
#include <cstddef>

namespace kelno::core {

// The cores the calling thread may run on (its affinity mask, which new
// threads inherit); the machine's count when the mask cannot be read.
// Never below 1.
std::size_t usable_cores();

// Threads to start beside the calling one on `cores` cores: one fewer than
// the cores, at most `most`.
constexpr std::size_t helper_threads(std::size_t cores, std::size_t most) {
  const std::size_t spare = cores > 1 ? cores - 1 : 0;
  return spare < most ? spare : most;
}

}  // namespace kelno::core
