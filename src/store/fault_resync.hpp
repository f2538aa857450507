#pragma once
// Bringing a store handle back in line with its file after a fault.
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// After an operation was abandoned part-way (an exception out of it, such as
// an allocation that failed): rolls back a transaction left open, drops the
// caches and re-reads from the file what the handle keeps of it, so the
// handle answers as if it had just been opened. Numbers the handle already
// handed out stay used. A failure means the file itself could not be read.
core::Result<void> resync_after_fault(Kelno& store);

}  // namespace kelno::store
