// A handle belongs to the process that opened it: after a fork the child
// holds a copy of the object, but the threads, file locks and server
// sessions behind it stayed with the parent.
#include <unistd.h>

#include <string>

#include "core/kelno_error.hpp"
#include "py/err.hpp"
#include "py/kelno_object.hpp"

namespace kelno::py {

bool opened_in_another_process(const KelnoHandle& handle) {
  return handle.owner_pid != static_cast<std::int64_t>(::getpid());
}

Failure inherited_handle_failure(const KelnoHandle& handle) {
  return err(core::KelnoError::store_busy(
      "this handle was opened by process " + std::to_string(handle.owner_pid) +
      " and came to this one by a fork; it is not used here, so the parent's handle stays sound. Open a new "
      "handle in this process after the fork (or start workers with the \"spawn\" method)"));
}

}  // namespace kelno::py
