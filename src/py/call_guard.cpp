/*
 * Builds the default out-of-memory failure as an internal KelnoError, raised in Python as a
 * ValueError.
 */
#include "py/call_guard.hpp"

#include "core/kelno_error.hpp"
#include "py/err.hpp"

namespace kelno::py {

Failure exhausted_call() {
  return err(core::KelnoError::internal(
      "out of memory: the call was abandoned before it changed anything shared; the memory handle goes on "
      "answering"));
}

}  // namespace kelno::py
