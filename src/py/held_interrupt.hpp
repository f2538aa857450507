#pragma once
// A KeyboardInterrupt, SystemExit or other BaseException that is not an
// Exception, raised by a host callback (an embedder) while the store was
// working for a call. The store only knows failures as error values, and
// some of those it tolerates (a failing embedder empties a recall leg), so
// the exception itself is held on the calling thread and raised again, as
// itself, when the call returns to Python: the host asked to stop, and that
// must never turn into a normal return or a ValueError.
//
// All three functions need the interpreter lock.
#include "py/python.hpp"

namespace kelno::py {

// When the current Python exception is not an Exception, takes it over
// (clearing it) and returns true; otherwise leaves it set and returns false.
bool hold_if_interrupt();

// True while this thread holds an exception taken by hold_if_interrupt.
// Callbacks are not called again then: the host already asked to stop.
bool interrupt_held();

// Sets the held exception as the current one and returns true, or returns
// false when none is held.
bool restore_interrupt();

}  // namespace kelno::py
