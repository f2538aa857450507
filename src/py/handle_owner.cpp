// A handle belongs to the process that opened it: after a fork the child
// holds a copy of the object, but the threads, file locks and server
// sessions behind it stayed with the parent.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/kelno_error.hpp"
#include "py/err.hpp"
#include "py/kelno_object.hpp"

namespace kelno::py {
namespace {

// Asking the kernel on every call costs a system call per read. The id
// changes only across a fork, and the fork's child handler notes the new
// one before any code of the child runs; zero means "ask the kernel".
std::atomic<pid_t> known_pid{0};

void note_this_process() { known_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

void watch_for_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pthread_atfork(nullptr, nullptr, note_this_process) == 0) note_this_process();
  });
}

std::int64_t this_process_id() {
  const pid_t known = known_pid.load(std::memory_order_relaxed);
  return static_cast<std::int64_t>(known != 0 ? known : ::getpid());
}

bool opened_in_another_process(const KelnoHandle& handle) { return handle.owner_pid != this_process_id(); }

Failure inherited_handle_failure(const KelnoHandle& handle) {
  return err(core::KelnoError::store_busy(
      "this handle was opened by process " + std::to_string(handle.owner_pid) +
      " and came to this one by a fork; it is not used here, so the parent's handle stays sound. Open a new "
      "handle in this process after the fork (or start workers with the \"spawn\" method)"));
}

}  // namespace kelno::py
