#pragma once
// Runs `work` on a thread pinned to the first `cores` CPUs this process may
// use, as a process started under taskset would run it. False (and `work`
// not run) when the affinity cannot be read or set.
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <thread>

namespace kelno::test_support {

template <class Work>
bool run_pinned(std::size_t cores, Work&& work) {
  bool ran = false;
  std::thread t([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned) != 0) return;
    ran = true;
    work();
  });
  t.join();
  return ran;
}

}  // namespace kelno::test_support
