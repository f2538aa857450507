/*
 * Asks the facade whether this thread already holds the store; without one, false.
 */
#include "cal/facade/kelno_facade.hpp"
#include "py/kelno_object.hpp"

namespace kelno::py {

bool inside_own_callback(const KelnoHandle& handle) {
  return handle.facade != nullptr && handle.facade->store_held_by_this_thread();
}

}  // namespace kelno::py
