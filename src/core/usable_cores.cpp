#include "core/usable_cores.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace kelno::core {

std::size_t usable_cores() {
  // A fixed cpu_set_t covers 1024 CPUs; a kernel configured for more refuses
  // it with EINVAL, so the set grows until the mask fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
    if (rc != 0 && error == EINVAL) continue;
    break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace kelno::core
